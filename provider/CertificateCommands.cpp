// The certificate commands ("ccode" 0 to 5): details, signing, verification,
// encryption and decryption with the client's selected certificate.

#include <cstdio>
#include <string>

#include <json/json.h>

#include "CertInfo.h"
#include "Codec.h"
#include "CommandReply.h"
#include "SMCertificate.h"
#include "VLSMLib.h"

int VLSMLib::getCertInfo(Json::Value request, std::string& reply)
{
    int code = -2;
    _CERTIFICATE_INFO_ info;
    SMCertificate* cert = command::isInt(request, "pid") ? selected() : nullptr;
    if (cert != nullptr)
        code = cert->getCertInfo(info, m_cretID);
    Json::Value details(Json::objectValue);
    details["c"] = info.c;
    details["cn"] = info.cn;
    details["e"] = info.e;
    details["o"] = info.o;
    details["ou"] = info.ou;
    details["pub"] = info.pub;
    details["sn"] = info.sn;
    details["subject"] = info.subject;
    Json::Value out(Json::objectValue);
    out["ccode"] = command::copy(request, "ccode");
    out["certinfo"] = details;
    out["code"] = code;
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    return code;
}

int VLSMLib::sign(Json::Value request, std::string& reply)
{
    int code = -2;
    std::string signature;
    if (command::isInt(request, "pid") && command::isText(request, "sign") &&
        command::isInt(request, "flags")) {
        std::string data = Base64::decode64(request["sign"].asString());
        int flags = request["flags"].asInt();
        SMCertificate* cert =
            getProviderByID(request["pid"].asInt()) != nullptr ? selected() : nullptr;
        if (cert != nullptr) {
            code = cert->sign(data, flags, signature);
            puts("\n************************************");
        } else if (selected() == nullptr) {
            // A listing (by any client) ends a selection: select again.
            puts("signing refused: no certificate is selected");
        }
    }
    my_publist.clear();
    Json::Value out(Json::objectValue);
    out["ccode"] = command::copy(request, "ccode");
    out["code"] = code;
    out["pid"] = command::copy(request, "pid");
    // A failed signature carries what the signing left (the device text form
    // of a refused signature, as a rule nothing).
    out["signed"] = Base64::encode64(signature);
    reply = command::write(out);
    return code;
}

int VLSMLib::verify(Json::Value request, std::string& reply)
{
    int code = -2;
    if (command::isInt(request, "pid") && command::isText(request, "signed") &&
        command::isInt(request, "flags")) {
        std::string msg = command::isText(request, "msg")
                              ? Base64::decode64(request["msg"].asString())
                              : std::string();
        SMCertificate* cert = selected();
        if (cert != nullptr) {
            std::string signature = Base64::decode64(request["signed"].asString());
            code = cert->verify(signature, request["flags"].asInt(), msg);
        }
    }
    Json::Value out(Json::objectValue);
    out["ccode"] = command::copy(request, "ccode");
    out["code"] = code;
    out["pid"] = command::copy(request, "pid");
    out["verify"] = code == 0 ? 1 : 0;
    reply = command::write(out);
    return code;
}

int VLSMLib::encrypt(Json::Value request, std::string& reply)
{
    int code = -2;
    std::string cipher;
    if (command::isInt(request, "pid") && command::isText(request, "plain") &&
        command::isInt(request, "type")) {
        SMCertificate* cert = selected();
        if (cert != nullptr) {
            // The text itself is encrypted, not a Base64 decoding of it.
            std::string plain = request["plain"].asString();
            code = cert->encrypt(plain, cipher, request["type"].asInt());
            if (code != 0)
                cipher.clear();
        }
    }
    Json::Value out(Json::objectValue);
    out["ccode"] = command::copy(request, "ccode");
    out["cipher"] = Base64::encode64(cipher);
    out["code"] = code;
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    return code;
}

int VLSMLib::decrypt(Json::Value request, std::string& reply)
{
    int code = -2;
    std::string plain;
    if (command::isInt(request, "pid") && command::isText(request, "cipher") &&
        command::isInt(request, "type")) {
        SMCertificate* cert = selected();
        if (cert != nullptr) {
            std::string cipher = Base64::decode64(request["cipher"].asString());
            code = cert->decrypt(cipher, plain, request["type"].asInt());
            if (code != 0) {
                plain.clear();
            } else if (!command::isUtf8(plain)) {
                // "plain" is a JSON string: bytes that are not UTF-8 text
                // would reach the page altered, so none are sent.
                printf("decrypt: the plaintext (%d bytes) is not UTF-8 text, not returned\n",
                       static_cast<int>(plain.size()));
                plain.clear();
                code = 5;
            }
        }
    }
    Json::Value out(Json::objectValue);
    out["ccode"] = command::copy(request, "ccode");
    out["code"] = code;
    out["pid"] = command::copy(request, "pid");
    // The mirror of the encryption's "plain": the text itself.
    out["plain"] = plain;
    reply = command::write(out);
    return code;
}

int VLSMLib::setPin(Json::Value request, std::string& reply)
{
    puts("set pin");
    // No PIN is kept or checked here: the devices ask for theirs when they
    // sign, so "pin" is not looked at.
    Json::Value out(Json::objectValue);
    out["ccode"] = command::copy(request, "ccode");
    out["code"] = -2;
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    return -2;
}
