#!/usr/bin/env python3
"""Writes SM/sm4_affine.h: the constants with which the SM4 code computes the
S-box without looking it up.

SM4's S-box is S(x) = A(inv(A(x) ^ 0xd3)) ^ 0xd3, with inv the inversion in
GF(2^8) modulo x^8+x^7+x^6+x^5+x^4+x^2+1 (0x1f5) and A the linear map
x ^ rotl(x,1) ^ rotl(x,3) ^ rotl(x,6) ^ rotl(x,7). A field isomorphism moves
the inversion into AES's field (for GFNI and AES-NI) or into a tower field
GF((2^4)^2) (for the portable code); the isomorphism and its inverse are
folded into the affine maps around the inversion. The script checks every map
it writes against the S-box on all 256 inputs.

Run from the top of the tree: scripts/sm4_affine.py > SM/sm4_affine.h
"""
import functools
import sys

SBOX = bytes.fromhex(
    "d690e9fecce13db716b614c228fb2c052b679a762abe04c3aa44132649860699"
    "9c4250f491ef987a33540b43edcfac62e4b31ca9c908e89580df94fa758f3fa6"
    "4707a7fcf37317ba83593c19e6854fa8686b81b27164da8bf8eb0f4b70569d35"
    "1e240e5e6358d1a225227c3b01217887d40046579fd327524c3602e7a0c4c89e"
    "eabf8ad240c738b5a3f7f2cef96115a1e0ae5da49b341a55ad933230f58cb1e3"
    "1df6e22e8266ca60c02923ab0d534e6fd5db3745defd8e2f03ff6a726d6c5b51"
    "8d1baf92bbddbc7f11d95c411f105ad80ac13188a5cd7bbd2d74d012b8e5b4b0"
    "8969974a0c96777e65b9f109c56ec68418f07dec3adc4d2079ee5f3ed7cb3948")

P_SM4 = 0x1f5
P_AES = 0x11b
C_SM4 = 0xd3


def rotl8(x, n):
    return ((x << n) | (x >> (8 - n))) & 0xff


def gmul(a, b, poly):
    top = 1 << (poly.bit_length() - 1)
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & top:
            a ^= poly
    return r


def inverse_table(mul):
    t = [0] * 256
    for x in range(1, 256):
        t[x] = next(y for y in range(1, 256) if mul(x, y) == 1)
    return t


# Linear maps on bytes are kept as their 8 columns (images of bit 0..7).
def apply(m, x):
    y = 0
    for i in range(8):
        if x >> i & 1:
            y ^= m[i]
    return y


def of(f):
    return [f(1 << i) for i in range(8)]


def compose(*ms):  # compose(a, b)(x) = a(b(x))
    return functools.reduce(lambda a, b: [apply(a, c) for c in b], ms)


def invert(m):
    t = {apply(m, x): x for x in range(256)}
    assert len(t) == 256
    return [t[1 << i] for i in range(8)]


def power(x, n, mul):
    r = 1
    for _ in range(n):
        r = mul(r, x)
    return r


def isomorphism(mul, one_root_of=P_SM4):
    """The map x^i -> g^i for the first g of the target field that is a root
    of the SM4 field's polynomial; checked to be multiplicative."""
    for g in range(2, 256):
        acc = 0
        for i in range(9):
            if one_root_of >> i & 1:
                acc ^= power(g, i, mul)
        if acc == 0:
            m = [power(g, i, mul) for i in range(8)]
            if len(set(apply(m, x) for x in range(256))) == 256:
                return m
    raise SystemExit("no isomorphism")


A = of(lambda x: x ^ rotl8(x, 1) ^ rotl8(x, 3) ^ rotl8(x, 6) ^ rotl8(x, 7))
inv_sm4 = inverse_table(lambda a, b: gmul(a, b, P_SM4))
assert all(SBOX[x] == apply(A, inv_sm4[apply(A, x) ^ C_SM4]) ^ C_SM4 for x in range(256))

# ---- AES's field: GFNI and AES-NI
aes_mul = lambda a, b: gmul(a, b, P_AES)
inv_aes = inverse_table(aes_mul)
PHI = isomorphism(aes_mul)
PHI_INV = invert(PHI)
AIN = compose(PHI, A)
CIN = apply(PHI, C_SM4)
AOUT = compose(A, PHI_INV)
COUT = C_SM4
assert all(SBOX[x] == apply(AOUT, inv_aes[apply(AIN, x) ^ CIN]) ^ COUT for x in range(256))

# AES's own affine map after its inversion (aesenclast's SubBytes)
AAES = of(lambda x: x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4))
AAES_INV = invert(AAES)
aes_sbox = [apply(AAES, inv_aes[x]) ^ 0x63 for x in range(256)]
assert aes_sbox[0] == 0x63 and aes_sbox[1] == 0x7c


def after_subbytes(m, c):
    """(m', c') with m'(SubBytes(w)) ^ c' == m(inv(w)) ^ c."""
    m2 = compose(m, AAES_INV)
    c2 = apply(m2, 0x63) ^ c
    assert all(apply(m2, aes_sbox[w]) ^ c2 == apply(m, inv_aes[w]) ^ c for w in range(256))
    return m2, c2


# The single-block code keeps the state words as Y = AIN(X), byte by byte.
# With s the S-box output, the next state word is Y0 ^ AIN(L(s)). Byte k of
# rotl32(s, 2) is P(s_k) ^ Q(s_(k-1)) with P(b) = b<<2, Q(b) = b>>6, so
#   L(s) = (I^P)s ^ rotl8((P^Q)s) ^ rotl16((P^Q)s) ^ rotl24((I^Q)s)
# where each map acts on every byte. AIN commutes with the byte rotations,
# so three affine maps of the inversion's output give the whole round.
P = of(lambda b: (b << 2) & 0xff)
Q = of(lambda b: b >> 6)
I = of(lambda b: b)
add = lambda m, n: [a ^ b for a, b in zip(m, n)]
Y_MAPS = []
for lin in (add(I, P), add(P, Q), add(I, Q)):
    g = compose(AIN, lin, AOUT)
    Y_MAPS.append((g, apply(compose(AIN, lin), COUT)))


def check_y_round():
    import random
    rnd = random.Random(1)
    rotl32 = lambda v, n: ((v << n) | (v >> (32 - n))) & 0xffffffff

    def L(b):
        return b ^ rotl32(b, 2) ^ rotl32(b, 10) ^ rotl32(b, 18) ^ rotl32(b, 24)

    def bytewise(m, v, c=0):
        return sum((apply(m, v >> (8 * k) & 0xff) ^ c) << (8 * k) for k in range(4))

    for _ in range(2000):
        x0, t = rnd.getrandbits(32), rnd.getrandbits(32)
        s = sum(SBOX[t >> (8 * k) & 0xff] << (8 * k) for k in range(4))
        want = bytewise(AIN, x0 ^ L(s))
        w = bytewise(AIN, t, CIN)
        u = [bytewise(g, sum(inv_aes[w >> (8 * k) & 0xff] << (8 * k) for k in range(4)), c) for g, c in Y_MAPS]
        got = bytewise(AIN, x0) ^ u[0] ^ rotl32(u[1], 8) ^ rotl32(u[1], 16) ^ rotl32(u[2], 24)
        assert got == want


check_y_round()

# ---- tower field GF((2^4)^2) for the portable code: GF(16) = GF(2)[t]/(t^4+t+1),
# elements a*Y + b with Y^2 = Y + LAMBDA; byte = a << 4 | b.
g16 = lambda a, b: gmul(a, b, 0x13)
LAMBDA = next(l for l in range(1, 16) if all(g16(y, y) ^ y ^ l for y in range(16)))


def tower_mul(x, y):
    a, b, c, e = x >> 4, x & 15, y >> 4, y & 15
    ac = g16(a, c)
    return (ac ^ g16(a, e) ^ g16(b, c)) << 4 | (g16(ac, LAMBDA) ^ g16(b, e))


inv_tower = inverse_table(tower_mul)
PSI = isomorphism(tower_mul)
TIN = compose(PSI, A)
TCIN = apply(PSI, C_SM4)
TOUT = compose(A, invert(PSI))
TCOUT = C_SM4
assert all(SBOX[x] == apply(TOUT, inv_tower[apply(TIN, x) ^ TCIN]) ^ TCOUT for x in range(256))


# the inversion as the portable code computes it
def tower_inverse(x):
    a, b = x >> 4, x & 15
    d = g16(g16(a, a), LAMBDA) ^ g16(a, b) ^ g16(b, b)
    d2 = g16(d, d)
    d4 = g16(d2, d2)
    d = g16(g16(d2, d4), g16(d4, d4))  # d^14 = d^-1
    return g16(a, d) << 4 | g16(a ^ b, d)


assert all(tower_inverse(x) == inv_tower[x] for x in range(256))
# a -> LAMBDA * a^2 on GF(16), as 4 columns
SQL = [g16(g16(1 << i, 1 << i), LAMBDA) for i in range(4)]


# ---- output
def gfni_qword(m):
    """GF2P8AFFINEQB matrix: byte 7-i holds the input bits of output bit i."""
    q = 0
    for i in range(8):
        row = sum(1 << j for j in range(8) if m[j] >> i & 1)
        q |= row << (8 * (7 - i))
    # as the instruction computes it: bit i = parity(byte 7-i of q AND x)
    for x in range(256):
        y = sum((bin((q >> (8 * (7 - i)) & 0xff) & x).count("1") & 1) << i for i in range(8))
        assert y == apply(m, x)
    return q


def nibbles(m, c):
    return [apply(m, n) for n in range(16)], [apply(m, n << 4) ^ c for n in range(16)]


def c_bytes(vals):
    return ", ".join("0x%02x" % v for v in vals)


def xor_rows(m, bits, src, const_name, c=0):
    """C expressions out[i] = xor of src[j] for the set bits of row i."""
    lines = []
    for i in range(bits):
        terms = ["(%s)[%d]" % (src, j) for j in range(bits) if m[j] >> i & 1]
        if c >> i & 1:
            terms.append("(%s)" % const_name)
        lines.append(" ^ ".join(terms) if terms else "0")
    return lines


out = []
w = out.append
w("/* Generated by scripts/sm4_affine.py; do not edit. Internal to the SM4 code. */")
w("#ifndef LOCKFERN_SM_SM4_AFFINE_H")
w("#define LOCKFERN_SM_SM4_AFFINE_H")
w("")
w("#include <stdint.h>")
w("")
w("/*")
w(" * GFNI matrices (GF2P8AFFINEQB operand layout) and constants. The S-box is")
w(" * affineinv(affine(x, SM4_GFNI_IN, SM4_GFNI_IN_C), SM4_GFNI_OUT, SM4_GFNI_OUT_C).")
w(" */")
w("#define SM4_GFNI_IN 0x%016xULL" % gfni_qword(AIN))
w("#define SM4_GFNI_IN_C 0x%02x" % CIN)
w("#define SM4_GFNI_OUT 0x%016xULL" % gfni_qword(AOUT))
w("#define SM4_GFNI_OUT_C 0x%02x" % COUT)
w("")
w("/*")
w(" * The single-block round on words kept as Y = IN(X) byte by byte (no constant):")
w(" * w = Y1 ^ Y2 ^ Y3 ^ (IN(rk) ^ SM4_GFNI_IN_C), Uk = affineinv(w, SM4_GFNI_Uk, SM4_GFNI_Uk_C),")
w(" * Y4 = Y0 ^ U0 ^ rotl32(U1, 8) ^ rotl32(U1, 16) ^ rotl32(U3, 24). SM4_GFNI_X maps Y back to X.")
w(" */")
w("#define SM4_GFNI_X 0x%016xULL" % gfni_qword(invert(AIN)))
for k, (g, c) in zip((0, 1, 3), Y_MAPS):
    w("#define SM4_GFNI_U%d 0x%016xULL" % (k, gfni_qword(g)))
    w("#define SM4_GFNI_U%d_C 0x%02x" % (k, c))
w("")
w("/*")
w(" * The same maps as PSHUFB tables on the low and the high nibble of each byte")
w(" * (the constant folded into the high table). The OUT and Uk tables take the")
w(" * output of AES's SubBytes (AESENCLAST) in place of the inversion's.")
w(" */")
tables = [("IN", AIN, CIN), ("OUT",) + after_subbytes(AOUT, COUT), ("Y", AIN, 0), ("X", invert(AIN), 0)]
for k, (g, c) in zip((0, 1, 3), Y_MAPS):
    tables.append(("U%d" % k,) + after_subbytes(g, c))
w("static const uint8_t SM4_NIB[%d][2][16] = {" % len(tables))
for name, m, c in tables:
    lo, hi = nibbles(m, c)
    w("    {{%s},\n     {%s}}, /* %s */" % (c_bytes(lo), c_bytes(hi), name))
w("};")
for i, (name, _, _) in enumerate(tables):
    w("#define SM4_NIB_%s %d" % (name, i))
w("")
w("/*")
w(" * The portable code: bit planes u[i] (bit i of every byte) into the tower")
w(" * field and back; ONE is the word with bit 0 of every byte set.")
w(" */")
w("#define SM4_TOWER_IN(u, b, ONE)    \\")
rows = xor_rows(TIN, 8, "b", "ONE", TCIN)
for i, r in enumerate(rows):
    w("    (u)[%d] = %s;%s" % (i, r, " \\" if i < 7 else ""))
w("#define SM4_TOWER_OUT(y, u, ONE)   \\")
rows = xor_rows(TOUT, 8, "u", "ONE", TCOUT)
for i, r in enumerate(rows):
    w("    (y)[%d] = %s;%s" % (i, r, " \\" if i < 7 else ""))
w("/* r = LAMBDA * a^2 in GF(16) (LAMBDA = 0x%x) */" % LAMBDA)
w("#define SM4_GF16_SQ_LAMBDA(r, a)   \\")
rows = xor_rows(SQL, 4, "a", "")
for i, r in enumerate(rows):
    w("    (r)[%d] = %s;%s" % (i, r, " \\" if i < 3 else ""))
w("")
w("#endif")
sys.stdout.write("\n".join(out) + "\n")
