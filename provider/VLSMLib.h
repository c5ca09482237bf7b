#pragma once

// The command library of one client: its numbered providers, its selected
// certificate and the dispatch of a JSON command by "pcode" (provider
// commands) and then by "ccode" (certificate commands).

#include <map>
#include <string>
#include <vector>

class SMProvider;
class SMCertificate;
class CHttpRequest;
struct ListedCert;
namespace Json {
class Value;
}

class VLSMLib
{
public:
    // Registers the SM object identifiers the first time a library is made.
    // Every library is known to the provider registry's release listener
    // while it lives.
    VLSMLib();
    // Releases the provider table only: the providers belong to the provider
    // registry and the selected certificate to its provider.
    ~VLSMLib();

    VLSMLib(const VLSMLib&) = delete;
    VLSMLib& operator=(const VLSMLib&) = delete;

    // The code page is process-wide, not per client.
    void setCodePage(int codepage);
    void setrequest(CHttpRequest* request);

    // Runs one command text and writes the one-line JSON reply (ending in a
    // line feed). Returns the code of the last command that ran, or -2 when
    // none ran. JsonCpp conversion failures of the command's members leave
    // as exceptions: the envelope catches them.
    int invoke(std::string& request, std::string& reply);

    // The provider registered under pid, or null. Never changes the table.
    SMProvider* getProviderByID(int pid);
    // Stores provider under pid when pid is free; an occupied pid keeps its
    // provider.
    void addProvider(int pid, SMProvider* provider);

    // Provider commands, by "pcode" (ProviderCommands.cpp). Each takes its
    // own copy of the parsed command and either assigns its whole reply or
    // leaves the reply untouched; the result is the command's code.
    int getProvider(Json::Value request, std::string& reply);   // 0
    int genCSR(Json::Value request, std::string& reply);        // 1
    int impCert(Json::Value request, std::string& reply);       // 2
    int expCert(Json::Value request, std::string& reply);       // 3
    int deleteCert(Json::Value request, std::string& reply);    // 4
    int getCertList(Json::Value request, std::string& reply);   // 5
    int selectCert(Json::Value request, std::string& reply);    // 6
    int getKeyCount(Json::Value request, std::string& reply);   // 7
    int selectKey(Json::Value request, std::string& reply);     // 8
    int get_dev_info(Json::Value request, std::string& reply);  // 9

    // Certificate commands, by "ccode" (CertificateCommands.cpp), on the
    // selected certificate.
    int getCertInfo(Json::Value request, std::string& reply);  // 0
    int sign(Json::Value request, std::string& reply);         // 1
    int verify(Json::Value request, std::string& reply);       // 2
    int encrypt(Json::Value request, std::string& reply);      // 3
    int decrypt(Json::Value request, std::string& reply);      // 4
    int setPin(Json::Value request, std::string& reply);       // 5

    // The selected certificate while its provider still holds it, else null:
    // the provider's next enumeration, by any client, ends the selection.
    SMCertificate* selected();

    // Lets go of a provider that is about to be destroyed: its pids, the
    // selection it lent and what this client's listing of it showed.
    void releaseProvider(SMProvider* provider);

    std::map<int, SMProvider*> m_pl;      // pid -> provider, not owned; pids 0, 1, 2... in order
    SMCertificate* m_cert = nullptr;      // the selected certificate, not owned
    int m_cretID = -1;                    // "certid" of the last selection
    CHttpRequest* m_request = nullptr;    // the request last given to setrequest
    SMProvider* m_certProvider = nullptr; // the provider that lent m_cert
    unsigned long long m_certGeneration = 0;  // its enumeration at that time
    // Per provider, what this client's last listing of it showed, certid by
    // certid: a selection takes the certificate listed there, not whatever
    // another client's listing put under that id since.
    std::map<SMProvider*, std::vector<ListedCert>> m_shown;
    // The pid the next registration gets: pids are never given out twice,
    // also once a released provider's pid has left the table.
    int m_nextPid = 0;
};

// Base64 DER certificates of the last SKF enumeration, in step with the
// names it reported; read and emptied by the certificate listing.
extern std::vector<std::string> my_publist;
