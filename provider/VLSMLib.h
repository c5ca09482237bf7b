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

class VLSMLib
{
public:
    // Registers the SM object identifiers the first time a library is made.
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

    std::map<int, SMProvider*> m_pl;      // pid -> provider, not owned; pids 0..n-1
    SMCertificate* m_cert = nullptr;      // the selected certificate, not owned
    int m_cretID = -1;                    // "certid" of the last selection
    CHttpRequest* m_request = nullptr;    // the request last given to setrequest
};

// Base64 DER certificates of the last SKF enumeration, in step with the
// names it reported; read and emptied by the certificate listing.
extern std::vector<std::string> my_publist;
