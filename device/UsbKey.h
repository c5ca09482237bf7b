#pragma once

// The vendor USB-key library: four entry points looked up by name in a
// shared library installed with the application.

#include <string>

class ukey {
public:
    // hisu_ukey_GetSerialNumber: the serial number into a 256-byte buffer.
    typedef int (*GetSerialNumberFn)(char* buffer);
    // hisu_ukey_Init: two texts into 256-byte buffers, lengths in and out.
    typedef int (*InitFn)(char* buffer1, int* length1, char* buffer2, int* length2);
    // hisu_ukey_Sign: the signature of the data into a 256-byte buffer.
    typedef int (*SignFn)(const char* data, int dataLength, char* signature, int* signatureLength);
    // hisu_ukey_GetErrMsg: looked up, never called.
    typedef void* ErrMsgFn;

    // Every buffer handed to the library, and the bound of every length it
    // hands back.
    static constexpr int kBufferSize = 256;

    // Where the application installs its files; LoadLib looks there.
    static const char kInstallDir[];

    ukey();
    ~ukey();
    ukey(const ukey&) = delete;
    ukey& operator=(const ukey&) = delete;

    static ukey* GetInstance();

    // Loads kInstallDir + name when it is a shared object of this machine
    // that exports the four entry points (read before any of it runs; a
    // file that is not is refused with a trace). 0 loaded; -1 not loaded,
    // entry points unchanged.
    int LoadLib(const std::string& name);
    // The same from another directory (ending in "/").
    int LoadLibFrom(const std::string& directory, const std::string& name);

    // Each returns -1 without a call when its entry point is missing, and
    // otherwise the library's result, with the outputs assigned whatever
    // that result is.
    int GetSerialNumber(std::string& serial);
    int Init(std::string& first, std::string& second);
    int Sign(const std::string& data, std::string& signature);

    bool HasSerialNumber() const { return m_getSerialNumber != nullptr; }
    bool HasInit() const { return m_init != nullptr; }
    bool HasSign() const { return m_sign != nullptr; }
    bool HasErrMsg() const { return m_getErrMsg != nullptr; }

    // The one instance, built before main and destroyed at exit.
    static ukey s_ukey;

private:
    GetSerialNumberFn m_getSerialNumber;
    InitFn m_init;
    SignFn m_sign;
    ErrMsgFn m_getErrMsg;
};
