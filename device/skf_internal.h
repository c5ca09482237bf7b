#pragma once

// Helpers shared by the CSKFProvider source files; not part of the class's
// interface.

#include <functional>
#include <string>
#include <vector>

#include "skf_types.h"

// The two-call pattern of variable-length SKF results: call(nullptr, &len)
// asks for the length, then call(buffer, &len) fills a buffer of len + slack
// bytes. Returns the first non-zero code, or the second call's code; on
// success out holds the bytes the second call reports, never more than the
// buffer holds. A reported length of 0 is an empty result without a second
// call. SAR_FAIL when the buffer cannot be allocated.
ULONG SkfFetch(const std::function<ULONG(BYTE*, ULONG*)>& call, std::string& out,
               ULONG slack = 0);

// Appends the names of an SKF multi-string (names each ended by NUL, the
// list ended by an empty name) to names. Reading stops at the empty name or
// at the end of list, whichever comes first; a last name without its NUL
// ends at the end of list.
void SkfAppendNames(const std::string& list, std::vector<std::string>& names);
