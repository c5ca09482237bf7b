/*
 * Constant-time check of SM4, run under valgrind's memcheck (ctest
 * SM4.ConstantTime): the key, the IV and the data are marked undefined, so
 * that memcheck reports every memory address and every branch that depends
 * on them ("Use of uninitialised value", "Conditional jump or move depends on
 * uninitialised value"), then the key schedule, both block functions and the
 * four cipher records in both directions run on every path the processor
 * runs under valgrind. Any report fails the test (--error-exitcode).
 *
 * Valgrind presents a processor without AVX-512 and GFNI, so the gfni paths
 * do not run here; they share the kernels' code with the aesni paths and
 * differ only in the instructions that compute the S-box in registers.
 *
 *   sm4_ct_check          check every path that runs here; 0 when the
 *                         results are right (memcheck judges the rest)
 *   sm4_ct_check --leak   one lookup in a table indexed by a secret byte,
 *                         which memcheck must report: shows that the check
 *                         sees what it is meant to see
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <stdio.h>
#include <string.h>

#include <openssl/evp.h>
#include <valgrind/memcheck.h>

#include "sm4.h"
#include "sm4_local.h"

/* 70 blocks: more than a batch of every vector path (8, 16, 32 blocks) and
 * than a 64-block step of CBC and CFB decryption */
#define BLOCKS 70
#define LEN (BLOCKS * 16)

static void secret(void *p, size_t n)
{
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

/* marks p as known again, so that the result can be compared */
static void known(void *p, size_t n)
{
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

static void fill(unsigned char *p, size_t n, unsigned seed)
{
    size_t i;

    for (i = 0; i < n; i++)
        p[i] = (unsigned char)(seed + i * 131 + (i >> 3));
}

/* one update over the whole buffer with padding off; 1 when it succeeded */
static int run(const EVP_CIPHER *cipher, int enc, const unsigned char *key, const unsigned char *iv,
               const unsigned char *in, unsigned char *out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, ok;

    ok = ctx != NULL && EVP_CipherInit_ex(ctx, cipher, NULL, key, iv, enc) == 1
         && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, LEN) == 1 && n == LEN;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

static int check_path(const char *name)
{
    static const struct {
        const char *name;
        const EVP_CIPHER *(*cipher)(void);
    } modes[] = {
        {"ECB", lockfern_EVP_sm4_ecb},
        {"CBC", lockfern_EVP_sm4_cbc},
        {"CFB", lockfern_EVP_sm4_cfb},
        {"OFB", lockfern_EVP_sm4_ofb},
    };
    unsigned char key[16], iv[16], plain[LEN], enc[LEN], dec[LEN], block[16], back[16];
    uint32_t rk[32];
    size_t m;
    int bad = 0;

    if (!sm4_use_path(name))
        return 1;

    /* key schedule and the two block functions */
    fill(key, sizeof(key), 1);
    fill(plain, 16, 2);
    secret(key, sizeof(key));
    secret(plain, 16);
    SM4InitKey(key, rk);
    SM4EncryptBlock(plain, block, rk);
    SM4DecryptBlock(block, back, rk);
    known(back, sizeof(back));
    known(plain, 16);
    if (memcmp(back, plain, 16) != 0) {
        fprintf(stderr, "%s: block functions do not undo each other\n", name);
        bad = 1;
    }

    /* the records, every mode both ways */
    for (m = 0; m < sizeof(modes) / sizeof(modes[0]); m++) {
        const EVP_CIPHER *cipher = modes[m].cipher();

        fill(key, sizeof(key), 3 + (unsigned)m);
        fill(iv, sizeof(iv), 7 + (unsigned)m);
        fill(plain, sizeof(plain), 11 + (unsigned)m);
        secret(key, sizeof(key));
        secret(iv, sizeof(iv));
        secret(plain, sizeof(plain));
        if (!run(cipher, 1, key, iv, plain, enc) || !run(cipher, 0, key, iv, enc, dec)) {
            fprintf(stderr, "%s: %s failed\n", name, modes[m].name);
            bad = 1;
            continue;
        }
        known(dec, sizeof(dec));
        known(plain, sizeof(plain));
        if (memcmp(dec, plain, sizeof(plain)) != 0) {
            fprintf(stderr, "%s: %s does not decrypt what it encrypted\n", name, modes[m].name);
            bad = 1;
        }
    }
    return bad;
}

/* what the check must catch: an address that depends on a secret */
static int leak(void)
{
    static const unsigned char table[256] = {1, 2, 3};
    unsigned char key[16];
    volatile unsigned char sink;

    fill(key, sizeof(key), 5);
    secret(key, sizeof(key));
    sink = table[key[0]];
    (void)sink;
    return 0;
}

int main(int argc, char **argv)
{
    size_t i;
    int bad = 0;

    if (argc > 1 && strcmp(argv[1], "--leak") == 0)
        return leak();
    if (!RUNNING_ON_VALGRIND)
        fprintf(stderr, "sm4_ct_check: not under valgrind, only the results are checked\n");
    for (i = 0; i < sm4_path_count(); i++) {
        const SM4_PATH *p = sm4_path_at(i);

        if (!p->usable()) {
            printf("not run here: %s\n", p->name);
            continue;
        }
        printf("checking %s\n", p->name);
        bad |= check_path(p->name);
    }
    return bad;
}
