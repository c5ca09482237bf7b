#pragma once

// Helpers shared by the CSKFProvider source files; not part of the class's
// interface.

#include <functional>
#include <string>
#include <vector>

#include "skf_types.h"

// The most bytes the binding takes from one length a library reports (a
// certificate, a name list, a signature, a cipher or plain text) or makes
// room for on a caller's behalf. Real results are a few KiB at most; a
// larger answer is a fault of the library and gets SAR_FAIL, nothing
// allocated.
constexpr ULONG kSkfMaxLength = 1UL << 20;

// The most certificates, and certificate bytes, one walk over the devices
// takes. A USB key holds a handful; a library that shows more is at fault,
// and the walk fails (SAR_FAIL) instead of growing with what it claims.
constexpr size_t kSkfMaxCertificates = 1024;
constexpr size_t kSkfMaxCertificateBytes = 16UL << 20;

// buf becomes len + slack zero bytes. False, with a trace line and nothing
// allocated, when len is over kSkfMaxLength; false too when the memory is
// not there.
bool SkfRoom(std::string& buf, ULONG len, ULONG slack = 0);

// Whether a length a library reports for a result it wrote into a buffer of
// room bytes fits that buffer. A longer answer claims bytes it cannot have
// written: the result is none (trace line, false).
bool SkfFits(ULONG reported, size_t room);

// The two-call pattern of variable-length SKF results: call(nullptr, &len)
// asks for the length, then call(buffer, &len) fills a buffer of len + slack
// bytes. Returns the first non-zero code, or the second call's code; on
// success out holds the bytes the second call reports, never more than the
// buffer holds. A reported length of 0 is an empty result without a second
// call. SAR_FAIL, without a second call, for a length over kSkfMaxLength or
// a buffer that cannot be allocated.
ULONG SkfFetch(const std::function<ULONG(BYTE*, ULONG*)>& call, std::string& out,
               ULONG slack = 0);

// Appends the names of an SKF multi-string (names each ended by NUL, the
// list ended by an empty name) to names. Reading stops at the empty name or
// at the end of list, whichever comes first; a last name without its NUL
// ends at the end of list.
void SkfAppendNames(const std::string& list, std::vector<std::string>& names);

// The two-call pattern for an SKF name list: fetches the multi-string and
// appends its names. Returns the library's code; names are appended only on
// success.
ULONG SkfFetchNames(const std::function<ULONG(BYTE*, ULONG*)>& call,
                    std::vector<std::string>& names);

// The GM/T 0009 default user identity that devices take for the SM2 digest
// (16 ASCII digits, passed with length 16).
extern const char kSkfSm2UserId[];
const ULONG kSkfSm2UserIdLen = 16;

// True when the 32 bytes at buf are all zero.
bool IsZeroBuf32(const unsigned char* buf);

// 16 random bytes from OpenSSL's generator; false when it cannot give them.
bool GenRand16(unsigned char* buf);

// A 256-bit value in one of the 64-byte fields of an SKF ECC structure.
// Devices right-align it (bytes 32..63) or left-align it (bytes 0..31).
// SkfHead32 reads bytes 0..31 unless those are all zero, then 32..63;
// SkfTail32 reads bytes 32..63 unless those are all zero, then 0..31. The
// two agree on every field that holds one value in either half.
const BYTE* SkfHead32(const BYTE* field64);
const BYTE* SkfTail32(const BYTE* field64);

// The two forms of an SM2 signature blob: 64 bytes r || s (each from
// SkfTail32), and the DER SEQUENCE { r INTEGER, s INTEGER } (each from
// SkfHead32, read as an unsigned big-endian number). The DER form is empty
// when it cannot be encoded.
std::string SkfSm2RawSignature(const ECCSIGNATUREBLOB& blob);
std::string SkfSm2DerSignature(const ECCSIGNATUREBLOB& blob);

// Whether a signature blob holds an SM2 signature at all: r and s each one
// 256-bit value (one half of its field, the other half zero) in
// [1, n - 1] for the SM2 group order n. A device that answers success
// with anything else made no signature.
bool SkfSm2SignatureValid(const ECCSIGNATUREBLOB& blob);

// The PKCS#1 DigestInfo prefix that goes before a device digest of the
// given SKF digest id: SHA-1 (2), SHA-256 (4) and MD5 (3); empty for any
// other id.
std::string SkfDigestInfoPrefix(ULONG algID);
