#pragma once

// Process-wide OpenSSL start-up: loads the "default" and "legacy" providers
// together, so that MD4, RC4, DES and the other legacy algorithms are found
// by name alongside the usual ones. Loading "legacy" alone would switch the
// default provider off. Safe to call more than once; returns false when a
// provider cannot be loaded.
bool InitOpensslProviders();
