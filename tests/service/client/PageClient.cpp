#include "PageClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace pageclient {

// XORed byte by byte with the first 32 bytes of the request key to give the data key in
// EncryptCommand.
const unsigned char kMagic[32] = {
    0xd7, 0x24, 0xa6, 0xb1, 0xfd, 0x7e, 0x49, 0xa5, 0x81, 0x39, 0x77, 0x96, 0x5a, 0xdd, 0x3a, 0x64,
    0x40, 0xa0, 0x5d, 0x01, 0x72, 0x09, 0x1f, 0x0f, 0x6b, 0x85, 0xf1, 0x9c, 0x2f, 0xca, 0xce, 0x7a,
};

// The whole reply text: status line, an empty header block, then the body "Error".
const char kReply400[] = "HTTP/1.1 400 Bad Request\r\n\r\nError";

namespace {

// Its 32 characters serve directly as the raw AES-256 key bytes in CheckBlock; the text is not
// hex-decoded first.
const char kFixedKey[] = "D4C3549E0F9A2A79A6F8555A62A0F0B9";

// Returns the empty string on any OpenSSL failure. The output buffer has one spare block so that
// Update plus Final cannot overrun it; it is cut to the bytes actually written.
std::string AesEcb(const std::string& data, const unsigned char* key, bool encrypt)
{
    std::string out(data.size() + 16, '\0');
    // The custom deleter frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    int len = 0, fin = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr,
                                  encrypt ? 1 : 0) != 1)
        return std::string();
    // With padding off, the output is as long as the input (48 bytes in, 48 out). An input that is
    // not a multiple of 16 makes CipherFinal fail, and the result is then empty.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + len, &fin) != 1)
        return std::string();
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

std::string SourceDir()
{
#ifdef LOCKFERN_SOURCE_DIR
    return LOCKFERN_SOURCE_DIR;
#else
    return ".";
#endif
}

// Opens a fresh socket for each attempt. It retries every 20 ms only while the connection is
// refused, which is what happens before the service listens, and only until the deadline; any
// other error gives -1 at once.
int ConnectLoopback(int port, std::chrono::steady_clock::time_point deadline,
                    int receiveBuffer = 0)
{
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // Set before connect so the smaller buffer applies from the TCP handshake on.
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        int err = errno;
        close(fd);
        if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string RandomRankey(size_t len)
{
    // Seeded once and shared by every call in the process.
    static std::mt19937 rng{std::random_device{}()};
    // 0x21..0x7e: printable ASCII without space or control characters.
    std::uniform_int_distribution<int> printable(0x21, 0x7e);
    std::string key(len, ' ');
    for (char& c : key) {
        // The service decodes the whole target before it splits the query,
        // so an "&" would cut the object short even when escaped.
        do
            c = static_cast<char>(printable(rng));
        while (c == '&');
    }
    return key;
}

std::string AesEcbEncrypt(const std::string& data, const unsigned char key[32])
{
    return AesEcb(data, key, true);
}

// EVP_EncodeBlock writes 4 characters per 3 bytes plus a NUL. For example, 32 bytes need 4*11+1 =
// 45 characters of room, and it returns 44. Empty input gives the empty string.
std::string Base64(const std::string& bytes)
{
    if (bytes.empty())
        return std::string();
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string CheckBlock(const std::string& rankey)
{
    // The check key: the first 32 bytes of the request key decrypted under
    // the fixed key, in Base64; its first 32 characters encrypt the check
    // block.
    std::string whole = rankey.substr(0, rankey.size() / 16 * 16);
    std::string k = AesEcb(whole, reinterpret_cast<const unsigned char*>(kFixedKey), false);
    k.resize(32);
    // 32 bytes give 44 Base64 characters; AES-256 reads only the first 32 of them as the key.
    std::string checkKey = Base64(k);
    // The whole request key is encrypted here, so it must be a multiple of 16 bytes long or the
    // check block comes back empty.
    return AesEcb(rankey, reinterpret_cast<const unsigned char*>(checkKey.data()), true);
}

// rankey must hold at least 32 bytes, since the data key reads rankey[0..31].
std::string EncryptCommand(const std::string& command, const std::string& rankey)
{
    unsigned char dataKey[32];
    for (int i = 0; i < 32; ++i)
        dataKey[i] = static_cast<unsigned char>(rankey[i]) ^ kMagic[i];
    std::string padded = command;
    // Pads to a whole block: a 20-byte command gets 12 blanks. The outer % 16 keeps a 32-byte
    // command unchanged instead of adding 16 blanks.
    padded.append((16 - padded.size() % 16) % 16, ' ');

    Json::Value object(Json::objectValue);
    object["rankey"] = rankey;
    object["datab"] = Base64(CheckBlock(rankey));
    object["datac"] = Base64(AesEcb(padded, dataKey, true));
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer emit compact text on a single line.
    builder["indentation"] = "";
    return Json::writeString(builder, object);
}

std::string EncryptCommand(const std::string& command)
{
    // A new random 32-byte request key for each call.
    return EncryptCommand(command, RandomRankey());
}

// Keeps only letters, digits and "-._~". Every other byte becomes %XX in upper-case hex, so "{"
// (0x7B) becomes %7B and a space becomes %20. Iterating as unsigned char keeps bytes of 0x80 and
// above valid for isalnum.
std::string UrlEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string GetRequest(const std::string& query)
{
    // The query is inserted as given, so its values must already be encoded.
    return "GET /?" + query + " HTTP/1.1\r\nHost: localhost:5526\r\nAccept: */*\r\n\r\n";
}

std::string EncryptedGet(const std::string& callback, const std::string& command)
{
    // Only the command object is URL-encoded; the callback is inserted as given.
    return GetRequest("jsoncallback=" + callback + "&str=" + UrlEncode(EncryptCommand(command)));
}

std::string PostRequest(const std::string& body)
{
    // Content-Length is the body's byte count, so the body follows the blank line exactly.
    return "POST / HTTP/1.1\r\nHost: localhost:5526\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> ChunkedGets(const std::string& callback, const std::string& objectText,
                                     const std::string& spliceid, size_t pieceLen, int first)
{
    std::vector<std::string> requests;
    // Rounds up: 100 characters with pieceLen 40 give 3 pieces (40, 40, 20), numbered 1, 2, -1
    // when first is 1. One piece gives only "-1", and an empty object gives no requests.
    size_t count = (objectText.size() + pieceLen - 1) / pieceLen;
    for (size_t i = 0; i < count; ++i) {
        // The last piece is always "-1", whatever first is.
        std::string number =
            i + 1 == count ? std::string("-1") : std::to_string(first + static_cast<int>(i));
        requests.push_back(GetRequest("jsoncallback=" + callback +
                                      "&spliceid=" + UrlEncode(spliceid) + "&splicenum=" + number +
                                      "&str=" + UrlEncode(objectText.substr(i * pieceLen, pieceLen))));
    }
    return requests;
}

bool Exchange(int port, const std::string& request, std::string& reply,
              const ExchangeOptions& options)
{
    // A connection the service resets shows as a failed write, not as the
    // end of the test program.
    signal(SIGPIPE, SIG_IGN);
    reply.clear();
    const auto started = std::chrono::steady_clock::now();
    // The same deadline bounds the connect retries.
    auto deadline = started + std::chrono::milliseconds(options.timeoutMillis);
    int fd = ConnectLoopback(port, deadline, options.receiveBuffer);
    if (fd < 0)
        return false;
    struct timeval tv;
    // Splits the timeout for the socket timeouts; 2500 ms becomes 2 s and 500000 µs. A read that
    // waits longer fails and ends the read loop.
    tv.tv_sec = options.timeoutMillis / 1000;
    tv.tv_usec = (options.timeoutMillis % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    bool ok = false;
    if (ctx != nullptr) {
        if (options.verifyPeer) {
            // Without verifyPeer the handshake accepts any certificate; with it, an unverifiable
            // chain makes SSL_connect fail and Exchange return false.
            SSL_CTX_load_verify_locations(ctx, RootCertificatePath().c_str(), nullptr);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        }
        if (options.securityLevel >= 0)
            SSL_CTX_set_security_level(ctx, options.securityLevel);
        if (options.minVersion != 0)
            SSL_CTX_set_min_proto_version(ctx, options.minVersion);
        if (options.maxVersion != 0)
            SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
        if (!options.cipherList.empty())
            SSL_CTX_set_cipher_list(ctx, options.cipherList.c_str());
        ssl = SSL_new(ctx);
    }
    if (ssl != nullptr) {
        SSL_set_fd(ssl, fd);
        // The server name is always "localhost".
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (options.verifyPeer)
            SSL_set1_host(ssl, "localhost");
        // ok means only that the handshake finished; later write or read failures still return
        // true, with whatever reply was read.
        if (SSL_connect(ssl) == 1) {
            ok = true;
            size_t done = 0;
            // The service then receives the request split across two TLS records, the first
            // holding one byte.
            if (options.firstByteAlone && !request.empty()) {
                if (SSL_write(ssl, request.data(), 1) == 1)
                    done = 1;
            }
            if (done < request.size())
                SSL_write(ssl, request.data() + done, static_cast<int>(request.size() - done));
            char buf[16384];
            // Clamps each read to 1..16384 bytes: a readPiece of 0 reads 1 byte, and 100000 reads
            // 16384.
            const int piece = static_cast<int>(std::min(sizeof buf, std::max<size_t>(options.readPiece, 1)));
            // Measured from the start of Exchange, so connect and handshake time count against
            // readForMillis.
            const auto giveUp = started + std::chrono::milliseconds(options.readForMillis);
            for (;;) {
                if (options.readPauseMillis > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(options.readPauseMillis));
                if (options.readForMillis > 0 && std::chrono::steady_clock::now() >= giveUp)
                    break;
                int r = SSL_read(ssl, buf, piece);
                // A close, a timeout and an error all end the loop; only closeNotified tells them
                // apart.
                if (r <= 0) {
                    if (options.closeNotified != nullptr)
                        *options.closeNotified = SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN;
                    break;
                }
                reply.append(buf, static_cast<size_t>(r));
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    // Leaves the thread's OpenSSL error queue empty for whatever runs next.
    ERR_clear_error();
    close(fd);
    return ok;
}

std::string Get200(const std::string& callback, const std::string& result)
{
    // A JSONP-style reply, callback(result), with a "code: 1" header.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
           "code: 1\r\n\r\n" +
           callback + "(" + result + ")";
}

std::string Post200(const std::string& result)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n" +
           result;
}

std::string RootCertificatePath()
{
    return SourceDir() + "/service/tls/root.pem";
}

std::string ServiceBinary()
{
    // The environment variable wins. The build-time value is used only when the variable is unset
    // or empty.
    const char* dir = getenv("LOCKFERN_BINARY_DIR");
#ifdef LOCKFERN_BINARY_DIR
    if (dir == nullptr || *dir == '\0')
        dir = LOCKFERN_BINARY_DIR;
#endif
    return std::string(dir != nullptr ? dir : ".") + "/lockfernservice";
}

PortHolder::PortHolder(int port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (m_fd < 0)
        return;
    // Connections of an earlier service in TIME_WAIT do not count; a
    // listener on the port does.
    int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Bound on every IPv4 address, so a listener on any address of this port makes bind fail.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_fd, 1) != 0) {
        // After a failed bind or listen, m_fd is -1 and Held() reports false.
        close(m_fd);
        m_fd = -1;
    }
}

PortHolder::~PortHolder()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool PortFree(int port)
{
    // The probe closes on return, so the port is known free only at that moment.
    PortHolder probe(port);
    return probe.Held();
}

// Returns the first up IPv4 interface address whose top octet is not 127. The loop stops as soon
// as one is found, and a getifaddrs failure gives 0.
in_addr_t OtherAddress()
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    in_addr_t found = 0;
    for (struct ifaddrs* i = list; i != nullptr && found == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            (i->ifa_flags & IFF_UP) == 0)
            continue;
        // A second address put on the loopback device (as a network of the
        // test's own has) counts; 127.0.0.0/8 does not.
        const in_addr_t address = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(address) >> 24) != 127)
            found = address;
    }
    freeifaddrs(list);
    return found;
}

PrivateNetwork::PrivateNetwork(in_addr_t second)
{
    // Kept open so that setns can bring the thread back to this namespace later.
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home < 0) {
        m_why = std::string("no namespace file: ") + strerror(errno);
        return;
    }
    // Moves only the calling thread into a new network namespace; its loopback device starts down
    // and without addresses.
    if (unshare(CLONE_NEWNET) != 0) {
        m_why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return;
    }
    // Set as soon as the namespace is entered, so the destructor returns to the old one even if
    // setup fails below.
    m_entered = true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first so that setting IFF_UP keeps the others.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    // The second address goes on an alias of the loopback device.
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
    struct sockaddr_in* addr = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = second;
    // Ready only when the device came up and the alias took the address.
    m_ready = up && ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    if (!m_ready)
        m_why = std::string(up ? "the second address was not taken: " : "the loopback device did not come up: ") +
                strerror(errno);
    if (fd >= 0)
        close(fd);
    // A half-made namespace serves nobody: back to the network the thread
    // came from, as where no namespace can be made at all.
    if (!m_ready) {
        if (setns(m_home, CLONE_NEWNET) == 0)
            m_entered = false;
        else
            m_why += std::string("; and no way back to the machine's network: ") + strerror(errno);
    }
}

PrivateNetwork::~PrivateNetwork()
{
    // A failed return is reported as a non-fatal test failure rather than thrown, since this runs
    // in a destructor.
    if (m_entered && setns(m_home, CLONE_NEWNET) != 0)
        ADD_FAILURE() << "the test thread could not return to its network namespace";
    if (m_home >= 0)
        close(m_home);
}

in_addr_t PrivateNetwork::Second()
{
    return inet_addr("198.51.100.7");  // a documentation network
}

bool PrivateNetwork::Set(const std::string& name, const std::string& value)
{
    // The file belongs to the network namespace of the thread that opens it.
    if (!m_ready)
        return false;
    // Opened after the namespace was entered, so the write reaches this namespace's setting. The
    // check after close also catches a value the kernel rejects on flush.
    std::ofstream out("/proc/sys/net/" + name);
    out << value << "\n";
    out.close();
    return !out.fail();
}

ServiceProcess::ServiceProcess(const std::string& pathDir) : m_pathDir(pathDir), m_pid(-1)
{
    char tmpl[] = "/tmp/lockfern-service-out-XXXXXX";
    // The file is only created here. Start reopens it with O_TRUNC, so each start begins with
    // empty output; if mkstemp fails, m_outPath stays empty and Start fails at open.
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        close(fd);
        m_outPath = tmpl;
    }
}

ServiceProcess::~ServiceProcess()
{
    // Stops the child first so Faults sees its final status and its complete output before the
    // file is removed.
    Stop();
    std::string faults = Faults();
    if (!faults.empty())
        ADD_FAILURE() << faults;
    if (!m_outPath.empty())
        unlink(m_outPath.c_str());
}

std::string ServiceProcess::Faults() const
{
    std::string out = Output();
    std::string faults;
    if (m_endedUnasked) {
        faults += "the service ended before it was stopped (wait status " +
                  std::to_string(m_unaskedStatus) + ")\n";
    }
    // Only the first marker found is named, yet one is enough to count as a fault.
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        if (out.find(report) != std::string::npos) {
            faults += std::string("the service's output holds \"") + report + "\"\n";
            break;
        }
    }
    if (!faults.empty()) {
        // Only the last 8000 characters of output are appended, and only when there is a fault.
        const size_t tail = 8000;
        faults += "its output ends:\n" + (out.size() > tail ? out.substr(out.size() - tail) : out);
    }
    return faults;
}

bool ServiceProcess::Start()
{
    std::string binary = ServiceBinary();
    std::string pathEnv = "PATH=" + m_pathDir;
    // Everything the child needs is prepared before fork.
    std::vector<std::string> envText;
    // Copies the test's environment. When pathDir is set, every PATH entry is dropped and replaced
    // by PATH=pathDir.
    for (char** e = environ; *e != nullptr; ++e) {
        if (!m_pathDir.empty() && strncmp(*e, "PATH=", 5) == 0)
            continue;
        envText.push_back(*e);
    }
    if (!m_pathDir.empty())
        envText.push_back(pathEnv);
    std::vector<char*> envp;
    // envp points into envText, which outlives execve because both live in this frame.
    for (std::string& s : envText)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    // O_CLOEXEC on both descriptors. The dup2 copies do not carry the flag, so only 0, 1 and 2
    // reach the service.
    int out = open(m_outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0)
        return false;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    char* argv[] = {&binary[0], nullptr};

    // A failed fork leaves m_pid at -1 and Start returns false. The parent closes both descriptors
    // either way.
    m_pid = fork();
    if (m_pid == 0) {
        // Standard output and standard error both go to the one file that Output reads.
        dup2(out, 1);
        dup2(out, 2);
        if (devnull >= 0)
            dup2(devnull, 0);
        // Nothing else of the test goes with the service: a lock the test
        // runs under must end with the test, not with a service left behind.
        close_range(3, ~0U, 0);
        execve(argv[0], argv, envp.data());
        // When execve fails, the child exits with 127 without running any of the test's code or
        // destructors.
        _exit(127);
    }
    close(out);
    if (devnull >= 0)
        close(devnull);
    return m_pid > 0;
}

bool ServiceProcess::WaitExit(int timeoutMillis, int& status)
{
    if (m_pid <= 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        // Polls every 20 ms. Reaping the child here resets m_pid, so a later Stop does nothing and
        // does not count the exit as unasked.
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return true;
        }
        // r < 0, for example when the process is not a child of ours, gives up at once.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ServiceProcess::Stop()
{
    if (m_pid <= 0)
        return;
    int status = 0;
    // A child that already ended before Stop was called is recorded as having ended unasked,
    // together with its status.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_endedUnasked = true;
        m_unaskedStatus = status;
        return;
    }
    kill(m_pid, SIGTERM);
    // The child gets 3 s to end after SIGTERM; after that comes SIGKILL and a blocking wait.
    if (!WaitExit(3000, status)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

std::string ServiceProcess::Output() const
{
    // Reads the whole file on every call; a missing file gives the empty string.
    std::ifstream in(m_outPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int ServiceProcess::ListeningPort(int timeoutMillis) const
{
    static const std::regex kLine("(^|\n)listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        std::smatch m;
        const std::string out = Output();
        // Rereads the entire output on every poll, every 20 ms.
        if (std::regex_search(out, m, kLine))
            return std::stoi(m[2].str());
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

StandInPath::StandInPath()
{
    char tmpl[] = "/tmp/lockfern-path-XXXXXX";
    // On failure m_dir stays empty, and the other constructor and the destructor then do nothing.
    if (mkdtemp(tmpl) == nullptr)
        return;
    m_dir = tmpl;
    // The version query pipes lsb_release into grep, which the folder keeps.
    for (const char* grep : {"/usr/bin/grep", "/bin/grep"}) {
        // Links the first of the two paths that exists and is executable.
        if (access(grep, X_OK) == 0 && symlink(grep, (m_dir + "/grep").c_str()) == 0)
            break;
    }
}

StandInPath::StandInPath(const std::string& lsbOutput) : StandInPath()
{
    if (m_dir.empty())
        return;
    std::string script = m_dir + "/lsb_release";
    std::ofstream out(script);
    // The script prints lsbOutput between single quotes, so lsbOutput must not itself contain a
    // single quote.
    out << "#!/bin/sh\nprintf '%s\\n' '" << lsbOutput << "'\n";
    out.close();
    chmod(script.c_str(), 0755);
}

StandInPath::~StandInPath()
{
    if (m_dir.empty())
        return;
    // Removes only the two names that may have been created, then the folder; a missing
    // lsb_release does no harm.
    unlink((m_dir + "/lsb_release").c_str());
    unlink((m_dir + "/grep").c_str());
    rmdir(m_dir.c_str());
}

}  // namespace pageclient
