/*
 * A USB-key library for the loader's tests, with the vendor's four entry
 * points:
 *
 *   hisu_ukey_Init            first text: the key's label; second text: its
 *                             public key as PEM (makes the key on first use)
 *   hisu_ukey_GetSerialNumber the serial number text
 *   hisu_ukey_Sign            ECDSA P-256 with SHA-256 over the data, DER
 *   hisu_ukey_GetErrMsg       the text of a code
 *
 * The key is made by OpenSSL. testukey_SetMode makes the library misbehave
 * the way a vendor's may: lengths past the buffers, negative lengths, a
 * serial that fills its buffer without a terminating zero, failures that
 * still write into the outputs.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum {
    TESTUKEY_NORMAL = 0,
    TESTUKEY_LENGTHS_TOO_LONG = 1, /* every buffer filled, lengths 100000 */
    TESTUKEY_LENGTHS_NEGATIVE = 2, /* lengths -7 */
    TESTUKEY_FAILING = 3           /* code 17, outputs written all the same */
};

enum {
    UKEY_OK = 0,
    UKEY_NOT_INITIALISED = 1,
    UKEY_BUFFER_TOO_SMALL = 2,
    UKEY_BAD_ARGUMENT = 3,
    UKEY_INTERNAL = 4,
    UKEY_FAILED = 17
};

static const char kLabel[] = "lockfern test ukey";
static const char kSerial[] = "TUK-2023-000042";
static const int kBuffer = 256;

static int g_mode = TESTUKEY_NORMAL;
static EVP_PKEY* g_key = NULL;
static int g_sign_calls = 0;
static int g_last_data_length = -1;

EXPORT void testukey_SetMode(int mode)
{
    g_mode = mode;
}

EXPORT int testukey_SignCalls(void)
{
    return g_sign_calls;
}

EXPORT int testukey_LastDataLength(void)
{
    return g_last_data_length;
}

static void fill(char* buffer, char c)
{
    memset(buffer, c, (size_t)kBuffer);
}

EXPORT const char* hisu_ukey_GetErrMsg(int code)
{
    switch (code) {
    case UKEY_OK: return "ok";
    case UKEY_NOT_INITIALISED: return "not initialised";
    case UKEY_BUFFER_TOO_SMALL: return "buffer too small";
    case UKEY_BAD_ARGUMENT: return "bad argument";
    case UKEY_FAILED: return "failed";
    default: return "internal error";
    }
}

EXPORT int hisu_ukey_GetSerialNumber(char* buffer)
{
    if (buffer == NULL)
        return UKEY_BAD_ARGUMENT;
    switch (g_mode) {
    case TESTUKEY_LENGTHS_TOO_LONG:
        fill(buffer, 'S');
        return UKEY_OK;
    case TESTUKEY_FAILING:
        strcpy(buffer, "partial");
        return UKEY_FAILED;
    default:
        strcpy(buffer, kSerial);
        return UKEY_OK;
    }
}

static int public_pem(char* out, int room)
{
    BIO* bio = BIO_new(BIO_s_mem());
    char* data = NULL;
    long n;
    int ret = -1;
    if (bio == NULL)
        return -1;
    if (PEM_write_bio_PUBKEY(bio, g_key) == 1) {
        n = BIO_get_mem_data(bio, &data);
        if (n > 0 && n < room) {
            memcpy(out, data, (size_t)n);
            out[n] = '\0';
            ret = (int)n;
        }
    }
    BIO_free(bio);
    return ret;
}

EXPORT int hisu_ukey_Init(char* buffer1, int* length1, char* buffer2, int* length2)
{
    int n;
    if (buffer1 == NULL || length1 == NULL || buffer2 == NULL || length2 == NULL)
        return UKEY_BAD_ARGUMENT;
    switch (g_mode) {
    case TESTUKEY_LENGTHS_TOO_LONG:
        fill(buffer1, 'A');
        fill(buffer2, 'B');
        *length1 = 100000;
        *length2 = 100000;
        return UKEY_OK;
    case TESTUKEY_LENGTHS_NEGATIVE:
        strcpy(buffer1, kLabel);
        strcpy(buffer2, "second");
        *length1 = -7;
        *length2 = -7;
        return UKEY_OK;
    case TESTUKEY_FAILING:
        strcpy(buffer1, "part1");
        strcpy(buffer2, "part2");
        *length1 = 5;
        *length2 = 5;
        return UKEY_FAILED;
    default:
        break;
    }
    if (*length1 < (int)sizeof kLabel - 1)
        return UKEY_BUFFER_TOO_SMALL;
    if (g_key == NULL && (g_key = EVP_EC_gen("P-256")) == NULL)
        return UKEY_INTERNAL;
    n = public_pem(buffer2, *length2);
    if (n < 0)
        return UKEY_BUFFER_TOO_SMALL;
    memcpy(buffer1, kLabel, sizeof kLabel - 1);
    *length1 = (int)sizeof kLabel - 1;
    *length2 = n;
    return UKEY_OK;
}

EXPORT int hisu_ukey_Sign(const char* data, int dataLength, char* signature, int* signatureLength)
{
    EVP_MD_CTX* ctx;
    size_t n;
    int ret = UKEY_INTERNAL;

    ++g_sign_calls;
    g_last_data_length = dataLength;
    if ((data == NULL && dataLength != 0) || dataLength < 0 || signature == NULL ||
        signatureLength == NULL)
        return UKEY_BAD_ARGUMENT;
    switch (g_mode) {
    case TESTUKEY_LENGTHS_TOO_LONG:
        fill(signature, 'G');
        *signatureLength = 100000;
        return UKEY_OK;
    case TESTUKEY_LENGTHS_NEGATIVE:
        fill(signature, 'G');
        *signatureLength = -7;
        return UKEY_OK;
    case TESTUKEY_FAILING:
        memcpy(signature, "half", 4);
        *signatureLength = 4;
        return UKEY_FAILED;
    default:
        break;
    }
    if (g_key == NULL) {
        *signatureLength = 0;
        return UKEY_NOT_INITIALISED;
    }
    ctx = EVP_MD_CTX_new();
    if (ctx == NULL)
        return UKEY_INTERNAL;
    n = 0;
    if (EVP_DigestSignInit(ctx, NULL, EVP_sha256(), NULL, g_key) == 1 &&
        EVP_DigestSign(ctx, NULL, &n, (const unsigned char*)data, (size_t)dataLength) == 1) {
        if (n > (size_t)*signatureLength) {
            ret = UKEY_BUFFER_TOO_SMALL;
        } else if (EVP_DigestSign(ctx, (unsigned char*)signature, &n, (const unsigned char*)data,
                                  (size_t)dataLength) == 1) {
            *signatureLength = (int)n;
            ret = UKEY_OK;
        }
    }
    EVP_MD_CTX_free(ctx);
    return ret;
}
