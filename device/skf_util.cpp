/*
 * Helpers for calling SKF device functions and shaping their data. SkfFetch makes the two-call
 * length-then-data exchange, sizing its buffer through SkfRoom, and SkfFetchNames splits the
 * result into names. SM2 signature blobs hold r and s in 64-byte fields: the head and tail helpers
 * pick a 32-byte half, from which the raw r || s, DER and range-checked forms are built. The rest
 * gives the DigestInfo prefixes for RSA digests and builds and parses a text form that carries a
 * message with a hexadecimal signature.
 */
#include "skf_internal.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "Codec.h"
#include "OpensslPtr.h"
#include "sm2.h"

const char kSkfSm2UserId[] = EC_SM2_DEFAULT_ID;
// The identity is passed to the device together with kSkfSm2UserIdLen, so the two must agree
// without the terminator.
static_assert(sizeof(EC_SM2_DEFAULT_ID) - 1 == kSkfSm2UserIdLen, "the default identity is 16 bytes");

bool SkfRoom(std::string& buf, ULONG len, ULONG slack)
{
    // Both values are bounded before they are added, so the allocated size stays small, and an
    // allocation failure becomes false instead of an exception.
    if (len > kSkfMaxLength || slack > kSkfMaxLength) {
        printf("SKF length [%lu] over the bound [%lu]\n", static_cast<unsigned long>(len),
               static_cast<unsigned long>(kSkfMaxLength));
        return false;
    }
    try {
        buf.assign(static_cast<size_t>(len) + slack, '\0');
    } catch (const std::exception&) {
        puts("SKF buffer not allocated");
        return false;
    }
    return true;
}

bool SkfFits(ULONG reported, size_t room)
{
    if (reported <= room)
        return true;
    printf("SKF length [%lu] past the buffer [%zu]\n", static_cast<unsigned long>(reported), room);
    return false;
}

// The first call, with a null buffer, only reports the length; the second gets len plus slack
// bytes but is told len. A reported length of 0 clears out without a second call. For len 10 and
// slack 2 the buffer is 12 bytes, and a reply of 8 leaves out with 8 bytes. Out is unchanged on
// any failure.
ULONG SkfFetch(const std::function<ULONG(BYTE*, ULONG*)>& call, std::string& out, ULONG slack)
{
    ULONG len = 0;
    ULONG code = call(nullptr, &len);
    if (code != SAR_OK)
        return code;
    if (len == 0) {
        out.clear();
        return SAR_OK;
    }
    std::string buf;
    if (!SkfRoom(buf, len, slack))
        return SAR_FAIL;
    const size_t size = buf.size();
    ULONG got = len;
    code = call(reinterpret_cast<BYTE*>(&buf[0]), &got);
    if (code != SAR_OK)
        return code;
    buf.resize(got < size ? got : size);
    out.swap(buf);
    return SAR_OK;
}

void SkfAppendNames(const std::string& list, std::vector<std::string>& names)
{
    size_t pos = 0;
    // An empty name (two NULs in a row) ends the list, and a last name with no NUL runs to the
    // end. For example, "ab\0c\0\0" gives "ab" and "c".
    while (pos < list.size() && list[pos] != '\0') {
        size_t end = list.find('\0', pos);
        if (end == std::string::npos)
            end = list.size();
        names.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
}

ULONG SkfFetchNames(const std::function<ULONG(BYTE*, ULONG*)>& call,
                    std::vector<std::string>& names)
{
    std::string list;
    ULONG code = SkfFetch(call, list);
    if (code == SAR_OK)
        SkfAppendNames(list, names);
    return code;
}

const BYTE* SkfHead32(const BYTE* field64)
{
    // A value stored right-aligned, with its first half zero, yields its second half here.
    // SkfTail32 yields the second half too, unless that half is zero.
    return IsZeroBuf32(field64) ? field64 + 32 : field64;
}

const BYTE* SkfTail32(const BYTE* field64)
{
    return IsZeroBuf32(field64 + 32) ? field64 : field64 + 32;
}

std::string SkfSm2RawSignature(const ECCSIGNATUREBLOB& blob)
{
    std::string out(reinterpret_cast<const char*>(SkfTail32(blob.r)), 32);
    out.append(reinterpret_cast<const char*>(SkfTail32(blob.s)), 32);
    return out;
}

namespace {

// The one 256-bit value of a 64-byte field, or null when both halves hold
// bits (no value of 256 bits) or none does (zero).
const BYTE* Sm2FieldValue(const BYTE* field64)
{
    const bool headZero = IsZeroBuf32(field64);
    const bool tailZero = IsZeroBuf32(field64 + 32);
    if (headZero == tailZero)
        return nullptr;
    return headZero ? field64 + 32 : field64;
}

}  // namespace

bool SkfSm2SignatureValid(const ECCSIGNATUREBLOB& blob)
{
    // Both values are 32 bytes big-endian, as the order is: below n is
    // below it byte-wise.
    for (const BYTE* field : {blob.r, blob.s}) {
        const BYTE* v = Sm2FieldValue(field);
        // A field with both halves zero or both non-zero gives null, so r or s equal to zero is
        // refused here.
        if (v == nullptr || std::memcmp(v, EC_SM2_n, 32) >= 0)
            return false;
    }
    return true;
}

std::string SkfSm2DerSignature(const ECCSIGNATUREBLOB& blob)
{
    OsslPtr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
    if (!sig || BN_bin2bn(SkfHead32(blob.r), 32, sig->r) == nullptr ||
        BN_bin2bn(SkfHead32(blob.s), 32, sig->s) == nullptr)
        return std::string();
    unsigned char* der = nullptr;
    int len = i2d_EC_SM2_SIG(sig.get(), &der);
    if (len <= 0)
        return std::string();
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string SkfDigestInfoPrefix(ULONG algID)
{
    switch (algID) {
    case SGD_SHA1:
        return HexCode::decode("3021300906052b0e03021a05000414");
    case SGD_SHA256:
        return HexCode::decode("3031300d060960864801650304020105000420");
    case 3:  // MD5, as the signing flags name it
        return HexCode::decode("3020300c06082a864886f70d020505000410");
    default:
        return std::string();
    }
}

std::string SkfTextForm(const std::string& msg, const std::string& sig)
{
    const std::string hex = HexCode::encode(sig, false);
    char len[32];
    std::string out = "UD65001:";
    // Each length is eight zero-padded decimal digits. For msg "abc", out begins
    // "UD65001:00000003abc".
    snprintf(len, sizeof len, "%08zu", msg.size());
    out += len;
    out += msg;
    snprintf(len, sizeof len, "%08zu", hex.size());
    out += len;
    out += hex;
    return out;
}

bool SkfTextFormSignature(const std::string& text, const std::string& msg, std::string& sig)
{
    // Everything before the signature's hexadecimal length is known from
    // msg; the signature is read after it and the whole text made again
    // from the two, so that only the exact form is taken.
    const std::string head = SkfTextForm(msg, std::string());
    // The head ends in the eight digits of an empty signature's length, which are left out of the
    // comparison. For msg "abc", the head is 27 characters and 19 of them are compared.
    const size_t lengthAt = head.size() - 8;
    if (text.size() < head.size() || text.compare(0, lengthAt, head, 0, lengthAt) != 0)
        return false;
    const std::string value = HexCode::decode(text.substr(head.size()));
    // Rebuilding rejects a stated length that disagrees with the hex, and any hex that does not
    // encode back to the same characters.
    if (SkfTextForm(msg, value) != text)
        return false;
    sig = value;
    return true;
}
