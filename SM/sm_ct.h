/*
 * Internal. SM_PUBLIC(p, n) states that n bytes at p, computed from a secret,
 * are public from that point on (a public key, a finished signature, the
 * verdict of a check that every caller learns anyway). It does nothing in
 * the library; the constant-time check (tests/SM/sm2_ct_check.c), which
 * builds the SM2 sources with LOCKFERN_CT_CHECK and runs them under
 * valgrind's memcheck with the private number marked undefined, takes the
 * statement as leave to branch on those bytes.
 */
#ifndef LOCKFERN_SM_CT_H
#define LOCKFERN_SM_CT_H

#ifdef LOCKFERN_CT_CHECK
#include <valgrind/memcheck.h>
#define SM_PUBLIC(p, n) ((void)VALGRIND_MAKE_MEM_DEFINED((p), (n)))
#else
#define SM_PUBLIC(p, n) ((void)(p), (void)(n))
#endif

#endif
