// The walk over every present device for the certificates its containers
// hold, and the export of the open container's certificate and public key.

#include <cstdio>
#include <string>
#include <vector>

#include "SKFProvider.h"
#include "skf_internal.h"

std::vector<CertContext> certlist_my_SL;

// Uses its own handles and closes each as it goes; the provider's open
// device, application and container are left alone. Once the device list is
// read the walk succeeds: a device, application or container that cannot be
// opened or listed, or holds no certificate of the asked kind, is skipped
// and what was found elsewhere stays in certs. A walk that finds more than
// kSkfMaxCertificates certificates, or more than kSkfMaxCertificateBytes of
// them, fails with SAR_FAIL and leaves certs as it was.
ULONG CSKFProvider::GetCertList(std::vector<CertContext>& certs, bool bSign)
{
    puts("!!!  skf begin GetCertList ");
    const SKFEntryTable& f = m_skf;
    if (f.SKF_EnumDev == nullptr || f.SKF_ConnectDev == nullptr ||
        f.SKF_EnumApplication == nullptr || f.SKF_OpenApplication == nullptr ||
        f.SKF_EnumContainer == nullptr || f.SKF_OpenContainer == nullptr ||
        f.SKF_ExportCertificate == nullptr || f.SKF_CloseContainer == nullptr ||
        f.SKF_CloseApplication == nullptr || f.SKF_DisConnectDev == nullptr)
        return SAR_FAIL;

    std::vector<std::string> devs;
    ULONG code = GetDevNameList(devs);
    if (code != SAR_OK)
        return code;

    const size_t before = certs.size();
    size_t bytes = 0;
    bool over = false;
    for (const std::string& devName : devs) {
        if (over)
            break;
        std::string devText = devName;
        DEVHANDLE dev = nullptr;
        if (f.SKF_ConnectDev(&devText[0], &dev) != SAR_OK)
            continue;
        std::vector<std::string> apps;
        if (GetAppNameList(dev, apps) == SAR_OK) {
            for (const std::string& appName : apps) {
                if (over)
                    break;
                puts("开始");
                std::string appText = appName;
                HAPPLICATION app = nullptr;
                if (f.SKF_OpenApplication(dev, &appText[0], &app) != SAR_OK)
                    continue;
                std::vector<std::string> containers;
                ULONG listed = SkfFetchNames(
                    [&f, app](BYTE* buf, ULONG* size) {
                        ULONG r = f.SKF_EnumContainer(app, reinterpret_cast<LPSTR>(buf), size);
                        if (buf == nullptr)
                            printf("!!!  枚举容器列表长度 [%d]\n", static_cast<int>(*size));
                        return r;
                    },
                    containers);
                if (listed == SAR_OK) {
                    int found = 0;
                    for (const std::string& containerName : containers) {
                        if (over)
                            break;
                        std::string conText = containerName;
                        HCONTAINER con = nullptr;
                        if (f.SKF_OpenContainer(app, &conText[0], &con) != SAR_OK)
                            continue;
                        printf("导出证书类型true签名， false加密 ：[%d]\n", bSign ? 1 : 0);
                        std::string der;
                        ULONG exported = SkfFetch(
                            [&f, con, bSign](BYTE* buf, ULONG* size) {
                                return f.SKF_ExportCertificate(con, bSign ? TRUE : FALSE, buf, size);
                            },
                            der);
                        // An empty answer is no certificate.
                        if (exported == SAR_OK && !der.empty() &&
                            (certs.size() - before >= kSkfMaxCertificates ||
                             der.size() > kSkfMaxCertificateBytes - bytes)) {
                            printf("SKF certificate walk: more than %zu certificates or %zu bytes\n",
                                   kSkfMaxCertificates, kSkfMaxCertificateBytes);
                            over = true;
                        } else if (exported == SAR_OK && !der.empty()) {
                            bytes += der.size();
                            certs.push_back(CertContext{devName, appName, containerName, der, m_libPath});
                            printf("获取到的证书 %d: szDevName = %s, szAppName = %s, szContainerName = %s\n",
                                   found++, devName.c_str(), appName.c_str(), containerName.c_str());
                            puts("");
                        }
                        f.SKF_CloseContainer(con);
                    }
                }
                f.SKF_CloseApplication(app);
            }
        }
        f.SKF_DisConnectDev(dev);
    }
    if (over) {
        certs.resize(before);
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG CSKFProvider::ExportCert(std::string& der, bool bSign)
{
    ULONG code = SAR_FAIL;
    if (hContainer != nullptr && m_skf.SKF_ExportCertificate != nullptr) {
        std::string out;
        HCONTAINER con = hContainer;
        code = SkfFetch(
            [this, con, bSign](BYTE* buf, ULONG* size) {
                return m_skf.SKF_ExportCertificate(con, bSign ? TRUE : FALSE, buf, size);
            },
            out);
        if (code == SAR_OK)
            der.swap(out);
    }
    printf("ret == %d\n", static_cast<int>(code));
    return code;
}

// The library may write no more than the blob holds, whatever len says.
ULONG CSKFProvider::ExportPubKey(ECCPUBLICKEYBLOB& blob, ULONG& len)
{
    if (hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr)
        return SAR_FAIL;
    if (len > sizeof(blob))
        len = sizeof(blob);
    return m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&blob), &len);
}
