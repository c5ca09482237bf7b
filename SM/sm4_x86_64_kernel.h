/*
 * The many-block SM4 kernel, written once for every vector width; included
 * by sm4_x86_64.c once per path, after it has defined:
 *   SM4K_NAME(f)   the path's name for f
 *   SM4K_TARGET    the instruction sets the path's functions are built for
 *   SM4K_LANES     128-bit lanes per vector (1, 2 or 4)
 *   V              the vector type, and V_LOAD, V_STORE, V_XOR, V_SET1_32,
 *                  V_CONST16 (a 16-byte constant in every lane), V_SHUFFLE
 *                  (PSHUFB), V_UNPACK{LO,HI}{32,64}
 *   SM4K_NAME(sbox)(x)      the S-box on every byte of x
 *   SM4K_NAME(lxor)(x, s)   x ^ L(s) on every 32-bit lane
 *
 * A vector holds SM4K_LANES blocks; four vectors are transposed so that each
 * holds one word of four times as many blocks, and two such groups go
 * through the rounds side by side to keep the units busy.
 */

#define SM4K_VBYTES (16 * SM4K_LANES)
#define SM4K_BATCH (8 * SM4K_LANES) /* blocks per batch */

/* Word j of every block into x_j (and back: the transposition undoes itself). */
#define SM4K_TRANSPOSE(x0, x1, x2, x3)      \
    do {                                    \
        V t0_ = V_UNPACKLO32(x0, x1);       \
        V t1_ = V_UNPACKHI32(x0, x1);       \
        V t2_ = V_UNPACKLO32(x2, x3);       \
        V t3_ = V_UNPACKHI32(x2, x3);       \
        x0 = V_UNPACKLO64(t0_, t2_);        \
        x1 = V_UNPACKHI64(t0_, t2_);        \
        x2 = V_UNPACKLO64(t1_, t3_);        \
        x3 = V_UNPACKHI64(t1_, t3_);        \
    } while (0)

#define SM4K_LOAD4(x0, x1, x2, x3, p, bswap)              \
    do {                                                  \
        x0 = V_SHUFFLE(V_LOAD(p), bswap);                 \
        x1 = V_SHUFFLE(V_LOAD((p) + SM4K_VBYTES), bswap); \
        x2 = V_SHUFFLE(V_LOAD((p) + 2 * SM4K_VBYTES), bswap); \
        x3 = V_SHUFFLE(V_LOAD((p) + 3 * SM4K_VBYTES), bswap); \
        SM4K_TRANSPOSE(x0, x1, x2, x3);                   \
    } while (0)

#define SM4K_STORE4(p, x0, x1, x2, x3, bswap)                 \
    do {                                                      \
        SM4K_TRANSPOSE(x0, x1, x2, x3);                       \
        V_STORE(p, V_SHUFFLE(x0, bswap));                     \
        V_STORE((p) + SM4K_VBYTES, V_SHUFFLE(x1, bswap));     \
        V_STORE((p) + 2 * SM4K_VBYTES, V_SHUFFLE(x2, bswap)); \
        V_STORE((p) + 3 * SM4K_VBYTES, V_SHUFFLE(x3, bswap)); \
    } while (0)

/* x0 ^= T(x1 ^ x2 ^ x3 ^ k) in both groups */
#define SM4K_ROUND(a0, a1, a2, a3, b0, b1, b2, b3, k)                            \
    do {                                                                         \
        a0 = SM4K_NAME(lxor)(a0, SM4K_NAME(sbox)(V_XOR(V_XOR(a1, a2), V_XOR(a3, k)))); \
        b0 = SM4K_NAME(lxor)(b0, SM4K_NAME(sbox)(V_XOR(V_XOR(b1, b2), V_XOR(b3, k)))); \
    } while (0)

/* One batch: SM4K_BATCH blocks from in to out (which may be the same). */
SM4K_TARGET static void SM4K_NAME(batch)(const unsigned char *in, unsigned char *out, const uint32_t *rk,
                                         unsigned rev)
{
    const V bswap = V_CONST16(sm4_bswap32_mask);
    V a0, a1, a2, a3, b0, b1, b2, b3;
    unsigned i;

    SM4K_LOAD4(a0, a1, a2, a3, in, bswap);
    SM4K_LOAD4(b0, b1, b2, b3, in + 4 * SM4K_VBYTES, bswap);
    for (i = 0; i < 32; i += 4) {
        V k0 = V_SET1_32((int)rk[i ^ rev]), k1 = V_SET1_32((int)rk[(i + 1) ^ rev]);
        V k2 = V_SET1_32((int)rk[(i + 2) ^ rev]), k3 = V_SET1_32((int)rk[(i + 3) ^ rev]);

        SM4K_ROUND(a0, a1, a2, a3, b0, b1, b2, b3, k0);
        SM4K_ROUND(a1, a2, a3, a0, b1, b2, b3, b0, k1);
        SM4K_ROUND(a2, a3, a0, a1, b2, b3, b0, b1, k2);
        SM4K_ROUND(a3, a0, a1, a2, b3, b0, b1, b2, k3);
    }
    SM4K_STORE4(out, a3, a2, a1, a0, bswap);
    SM4K_STORE4(out + 4 * SM4K_VBYTES, b3, b2, b1, b0, bswap);
}

/* n blocks; a last part shorter than a batch goes through a buffer. */
SM4K_TARGET static void SM4K_NAME(blocks)(const unsigned char *in, unsigned char *out, size_t n,
                                          const uint32_t *rk, unsigned rev)
{
    unsigned char buf[SM4K_BATCH * 16];

    for (; n >= SM4K_BATCH; n -= SM4K_BATCH, in += SM4K_BATCH * 16, out += SM4K_BATCH * 16)
        SM4K_NAME(batch)(in, out, rk, rev);
    if (n == 0)
        return;
    memcpy(buf, in, n * 16);
    memset(buf + n * 16, 0, sizeof(buf) - n * 16);
    SM4K_NAME(batch)(buf, buf, rk, rev);
    memcpy(out, buf, n * 16);
    OPENSSL_cleanse(buf, sizeof(buf));
}

#undef SM4K_VBYTES
#undef SM4K_BATCH
#undef SM4K_TRANSPOSE
#undef SM4K_LOAD4
#undef SM4K_STORE4
#undef SM4K_ROUND
