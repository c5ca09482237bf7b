/*
 * Ends one vector width of the SM4 kernels: undefines the vector macros
 * that sm4_x86_64.c defines before including sm4_x86_64_kernel.h, so that
 * the next width can define its own. Included once per width, on purpose
 * without an include guard.
 */
#undef V
#undef V_LOAD
#undef V_STORE
#undef V_XOR
#undef V_OR
#undef V_AND
#undef V_SLLI32
#undef V_SRLI32
#undef V_SET1_32
#undef V_SET1_8
#undef V_CONST16
#undef V_SHUFFLE
#undef V_UNPACKLO32
#undef V_UNPACKHI32
#undef V_UNPACKLO64
#undef V_UNPACKHI64
