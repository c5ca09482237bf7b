// The token's state: one JSON file, token.json, in the folder that
// SKFTOKEN_STORE names. Every process that loads the token reads the same
// file; a change is made under an exclusive lock on the folder's lock file
// and written to a temporary file that is renamed over token.json, so a
// reader sees the old state or the new one, never half of either.
#pragma once

#include "crypto.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace skftoken {

// A key pair as the store keeps it: alg "sm2" with the 32-byte private
// value, or "rsa" with the private key's DER (PKCS#1). Empty alg: no key.
struct KeyPair {
    std::string alg;
    std::string priv;
    bool empty() const { return alg.empty(); }
};

struct Container {
    std::string name;
    uint32_t type = 0;  // 0 no key, 1 RSA, 2 SM2
    KeyPair signKey, encKey;
    std::string signCert, encCert;  // DER, empty when absent
};

struct Application {
    std::string name;
    std::string userPin, adminPin;
    uint32_t userMax = 6, userLeft = 6, adminMax = 6, adminLeft = 6;
    std::vector<Container> containers;
    Container* Find(const std::string& con);
};

struct Device {
    std::string name;
    bool present = true;
    std::string serial, label;
    std::vector<Application> apps;
    Application* Find(const std::string& app);
};

struct Store {
    std::vector<Device> devices;
    Device* Find(const std::string& dev);
    Application* Find(const std::string& dev, const std::string& app);
    Container* Find(const std::string& dev, const std::string& app, const std::string& con);
};

// A key pair of the store as an OpenSSL key, and back (alg "sm2" or "rsa").
PKey LoadKey(const KeyPair& k);
KeyPair StoreKey(EVP_PKEY* key, const char* alg);

// The folder SKFTOKEN_STORE names, empty when unset.
std::string StoreDir();

// Reads the store; SAR_OK, or SAR_FILEERR when there is no readable store
// (a line on standard error says why, once per process and reason).
uint32_t ReadStore(Store& store);

// Reads the store under the lock and lets fn change it; writes it back when
// fn set dirty (also when fn answers an error, as a wrong PIN does). The
// answer of fn, or SAR_FILEERR / SAR_WRITEFILEERR.
uint32_t UpdateStore(const std::function<uint32_t(Store&, bool& dirty)>& fn);

// Writes a whole store into dir (the fixture tool's way in).
bool WriteStore(const std::string& dir, const Store& store);

std::string Base64Encode(const std::string& in);
bool Base64Decode(const std::string& in, std::string& out);

}  // namespace skftoken
