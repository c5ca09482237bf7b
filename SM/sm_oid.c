/* The SM object identifiers and the translation between the system's fixed
 * ids and OpenSSL's numbers. */
#include "fp7.h"

#include <openssl/crypto.h>

int internalsm2oid = -1;
int internalsm3oid = -1;
int internalsm4oid = -1;
int internalsm2dataoid = -1;
int internalsm2signedoid = -1;
int internalsm2envoid = -1;
int internalsm2signenvoid = -1;
int internalsm2digestoid = -1;
int internalsm2encoid = -1;
int internalsm2_1oid = -1;
int internalsm2sm3 = -1;
int internalsm2sm3sign = -1;

typedef struct {
    const char *ln;
    const char *sn;
    const char *oid;
    int *var;
} SM_OBJ_ENTRY;

/* In fixed-id order: entry i is the object with fixed id SM_ID_FIRST + i. */
static const SM_OBJ_ENTRY sm_objects[] = {
    {"sm2", "SM2", "1.2.156.10197.1.301", &internalsm2oid},
    {"sm3", "SM3", "1.2.156.10197.1.401", &internalsm3oid},
    {"sm4", "SM4", "1.2.156.10197.1.104", &internalsm4oid},
    {"sm2p7data", "SM2P7DATA", "1.2.156.10197.6.1.4.2.1", &internalsm2dataoid},
    {"sm2p7signed", "SM2P7SIGNED", "1.2.156.10197.6.1.4.2.2", &internalsm2signedoid},
    {"sm2p7envdata", "SM2P7ENVDATA", "1.2.156.10197.6.1.4.2.3", &internalsm2envoid},
    {"sm2p7signenvdata", "SM2P7SIGNENVDATA", "1.2.156.10197.6.1.4.2.4", &internalsm2signenvoid},
    {"sm2p7digest", "SM2P7DIGEST", "1.2.156.10197.6.1.4.2.5", &internalsm2digestoid},
    {"sm2p7encrypted", "SM2P7ENCRYPTED", "1.2.156.10197.6.1.4.2.6", &internalsm2encoid},
    {"sm2-1", "SM2-1", "1.2.156.10197.1.301.1", &internalsm2_1oid},
    {"sm2sm3", "SM2SM3", "1.2.156.10197.1.301.3", &internalsm2sm3},
    {"sm2sm3sign", "SM2SM3SIGN", "1.2.156.10197.1.501", &internalsm2sm3sign},
};

#define SM_OBJ_COUNT ((int)(sizeof(sm_objects) / sizeof(sm_objects[0])))
/* translateinternalnid covers sm2 .. sm2-1 only */
#define SM_OBJ_TRANSLATED 10

static int is_fixed_id(int id)
{
    return id >= SM_ID_FIRST && id <= SM_ID_LAST;
}

/*
 * OpenSSL's number for table entry i: the number already stored, else the
 * number of the object OpenSSL has for the OID, else a new object with the
 * system's names. NID_undef when none can be had (the variable stays -1).
 */
static int resolve_entry(int i)
{
    const SM_OBJ_ENTRY *e = &sm_objects[i];
    ASN1_OBJECT *obj;
    int nid;

    if (*e->var > 0)
        return *e->var;
    obj = OBJ_txt2obj(e->oid, 1);
    nid = obj != NULL ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    if (nid == NID_undef)
        nid = OBJ_create(e->oid, e->sn, e->ln);
    if (nid == NID_undef)
        return NID_undef;
    *e->var = nid;
    return nid;
}

void initsm2internalnid(void)
{
    static int done = 0;
    int i;

    if (done)
        return;
    done = 1;
    for (i = 0; i < SM_OBJ_COUNT; i++)
        resolve_entry(i);
    /* OpenSSL's own ciphers and digests by name (ours are not among them) */
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
}

ASN1_OBJECT *SM2_OBJ_nid2obj(int nid)
{
    if (is_fixed_id(nid)) {
        int n = resolve_entry(nid - SM_ID_FIRST);
        return n != NID_undef ? OBJ_nid2obj(n) : NULL;
    }
    return OBJ_nid2obj(nid);
}

int translateinternalnid(int nid)
{
    int i;

    if (nid <= 0)
        return -1;
    for (i = 0; i < SM_OBJ_TRANSLATED; i++)
        if (*sm_objects[i].var == nid)
            return SM_ID_FIRST + i;
    return -1;
}

int SM2_OBJ_nid2id(int nid)
{
    int i;

    if (nid <= 0)
        return -1;
    for (i = 0; i < SM_OBJ_COUNT; i++)
        if (*sm_objects[i].var == nid)
            return SM_ID_FIRST + i;
    return -1;
}

int SM2_OBJ_id2nid(int id)
{
    if (is_fixed_id(id))
        return resolve_entry(id - SM_ID_FIRST);
    return id;
}

const char *SM2_OBJ_nid2sn(int nid)
{
    if (is_fixed_id(nid))
        return sm_objects[nid - SM_ID_FIRST].sn;
    return OBJ_nid2sn(nid);
}

const char *SM2_OBJ_nid2ln(int nid)
{
    if (is_fixed_id(nid))
        return sm_objects[nid - SM_ID_FIRST].ln;
    return OBJ_nid2ln(nid);
}

const char *SM2_OBJ_id2oid(int id)
{
    return is_fixed_id(id) ? sm_objects[id - SM_ID_FIRST].oid : NULL;
}
