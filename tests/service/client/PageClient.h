#pragma once

// The page's side of the service protocol, for tests: builds encrypted and
// chunked commands, speaks TLS to the service on loopback, and starts the
// service executable as a child process.

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pageclient {

// The data-key table that the page shares with the service.
extern const unsigned char kMagic[32];

// Printable request key of len bytes, without "&" (len >= 32 and a multiple of 16 for
// the service to accept it).
std::string RandomRankey(size_t len = 32);

// The encrypted command object {"rankey","datab","datac"} as JSON text.
// The command is filled with blanks to a whole 16-byte block.
std::string EncryptCommand(const std::string& command, const std::string& rankey);
std::string EncryptCommand(const std::string& command);

// The check block that datab carries (before Base64): the request key
// encrypted under the key derived from it.
std::string CheckBlock(const std::string& rankey);

// AES-256-ECB over whole blocks, no padding (data must be block aligned).
std::string AesEcbEncrypt(const std::string& data, const unsigned char key[32]);
std::string Base64(const std::string& bytes);

// Percent-encodes every byte but letters, digits and "-._~".
std::string UrlEncode(const std::string& text);

// "GET /?<query> HTTP/1.1" with a Host line and the blank line.
std::string GetRequest(const std::string& query);
// A GET carrying the encrypted command in "str".
std::string EncryptedGet(const std::string& callback, const std::string& command);
// A POST with body and a Content-Length of its size.
std::string PostRequest(const std::string& body);

// The object text of an encrypted command cut into pieces of at most
// pieceLen characters, each URL-encoded on its own, sent as GETs numbered
// first, first + 1, ... and the last one "-1".
std::vector<std::string> ChunkedGets(const std::string& callback, const std::string& objectText,
                                     const std::string& spliceid, size_t pieceLen,
                                     int first = 1);

struct ExchangeOptions {
    bool firstByteAlone = false;  // send the first byte as a TLS record of its own
    bool verifyPeer = true;       // verify the service against the root certificate
    int timeoutMillis = 20000;    // connect retries and reads give up after this
    int minVersion = 0;           // e.g. TLS1_VERSION; 0: the library's lowest
    int maxVersion = 0;           // e.g. TLS1_2_VERSION; 0: the library's highest
    int securityLevel = -1;       // the client's security level; -1: the library's own
    std::string cipherList;       // TLS 1.2 suites offered; empty: the library's own
    // A slow reader: a small receive buffer, set before connecting (0: the
    // system's), reads of at most readPiece bytes, a pause before each.
    int receiveBuffer = 0;
    size_t readPiece = 16384;
    int readPauseMillis = 0;
    // A reader that gives up: stops reading and closes this long after it
    // connected (0: reads until the service closes).
    int readForMillis = 0;
    // When set: told whether the reading ended with the service's close
    // notification (and not with the connection merely closing).
    bool* closeNotified = nullptr;
};

// Connects to 127.0.0.1:port (retrying while refused), runs TLS, writes the
// request and reads until the service closes. Returns false when no TLS
// session came up; reply then holds what was read, if anything.
bool Exchange(int port, const std::string& request, std::string& reply,
              const ExchangeOptions& options = ExchangeOptions());

// Replies of the service.
std::string Get200(const std::string& callback, const std::string& result);
std::string Post200(const std::string& result);
extern const char kReply400[];

// The root certificate a browser trusts, and the service's executable.
std::string RootCertificatePath();
std::string ServiceBinary();

// A listening socket on 0.0.0.0:port, held while the object lives.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Whether port can be bound on every IPv4 interface right now.
bool PortFree(int port);

// An IPv4 address of this machine outside 127.0.0.0/8, in network order;
// 0 when it has none.
in_addr_t OtherAddress();

// The calling thread in a network namespace of its own, with the loopback
// device up and a second address on it: the processes the thread starts
// afterwards live there too, the service's ports are free there whatever
// holds them outside, and the machine's own network and its settings are
// left alone. The thread is back in its own namespace when the object goes.
// Needs CAP_SYS_ADMIN (root, outside a container that withholds it).
class PrivateNetwork {
public:
    // second: the second address on the loopback device.
    explicit PrivateNetwork(in_addr_t second = Second());
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Whether the thread is in the namespace, its loopback device up with
    // both addresses; Why() tells what failed when not. A namespace made
    // whose device or address did not come up is left at once: the thread
    // is then back on the network it came from.
    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }
    // The second address, in network order.
    static in_addr_t Second();
    // Writes a setting of the namespace's network (name relative to
    // /proc/sys/net, e.g. "ipv4/tcp_wmem"); false when it could not.
    bool Set(const std::string& name, const std::string& value);

private:
    int m_home = -1;
    bool m_entered = false;
    bool m_ready = false;
    std::string m_why;
};

// The service executable as a child process, its standard output kept in a
// temporary file. Stopped (SIGTERM, then SIGKILL) when the object goes; the
// test fails then when the service ended on its own before it was stopped
// (a crash, or a sanitizer build's report) or its output holds a sanitizer
// report.
class ServiceProcess {
public:
    // pathDir: when not empty, the child's PATH (for a stand-in lsb_release).
    explicit ServiceProcess(const std::string& pathDir = std::string());
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool Start();
    // Waits for the child to end; true with its wait status when it did.
    bool WaitExit(int timeoutMillis, int& status);
    void Stop();
    std::string Output() const;
    // The port that the child's "listening on 127.0.0.1:<port>" line names,
    // waiting for the line up to timeoutMillis; -1 when none came.
    int ListeningPort(int timeoutMillis = 20000) const;
    pid_t Pid() const { return m_pid; }

    // What went wrong with the child, or the empty text: it ended without
    // being asked to (WaitExit asks), or it reported a memory error or
    // undefined behaviour.
    std::string Faults() const;

private:
    std::string m_pathDir;
    std::string m_outPath;
    pid_t m_pid;
    bool m_endedUnasked = false;
    int m_unaskedStatus = 0;
};

// A folder holding an executable "lsb_release" that prints text; removed
// with the object.
class StandInPath {
public:
    explicit StandInPath(const std::string& lsbOutput);
    StandInPath();  // an empty folder: no lsb_release at all
    ~StandInPath();
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};

}  // namespace pageclient
