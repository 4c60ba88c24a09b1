// Terminal-management commands (see tms.h).
#include "card/tms.h"

#include "card/main_proc.h"
#include "config.h"
#include "frame_codec.h"
#include "mx_link.h"
#include "platform.h"
#include "pos_reply.h"
#include "prim_crypto.h"
#include "screens/msg_window.h"
#include "serial_recv.h"
#include "sys_thread.h"
#include "ui_system.h"
// The download files and the package check are the program download's
// (one folder check, one signature check for both ways in).
#include "update/download_file.h"
#include "update/package_sig.h"
#include "update/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

TMS_DownloadState g_TmsDownload = {{}, 0, {}, 0, 0, "        ", 0, 0};

namespace {

constexpr uint8_t kCommand = 0xE3;
constexpr char kCapabilities[] = "11100111110000000000000000000000";
// Screen texts, EUC-KR as the message screen takes them.
constexpr char kTitle[] = "\xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5 \xBE\xF7\xB5\xA5\xC0\xCC\xC6\xAE";  // "프로그램 업데이트"
constexpr char kFailed[] = "\xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5 \xB4\xD9\xBF\xEE\xB7\xCE\xB5\xE5\xB0\xA1 \xBD\xC7\xC6\xD0\xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9.";  // "프로그램 다운로드가 실패하였습니다."
constexpr char kCrcError[] = "CRC \xBF\xC0\xB7\xF9";  // "CRC 오류"
constexpr char kLoading[] = "\xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5\xC0\xBB \xB4\xD9\xBF\xEE\xB7\xCE\xB5\xE5\xC7\xCF\xB0\xED \xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9";  // "프로그램을 다운로드하고 있습니다"
constexpr char kKeepPower[] = "\xC0\xFC\xBF\xF8\xC0\xBB \xB2\xF4\xC1\xF6 \xB8\xB6\xBC\xBC\xBF\xE4";  // "전원을 끄지 마세요"
constexpr char kDone[] = "\xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5 \xB4\xD9\xBF\xEE\xB7\xCE\xB5\xE5\xB0\xA1 \xBF\xCF\xB7\xE1\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF\xB4\xD9";  // "프로그램 다운로드가 완료되었습니다"
constexpr char kRestarting[] = "1\xC3\xCA \xC8\xC4 \xC0\xE7\xBA\xCE\xC6\xC3\xC7\xD5\xB4\xCF\xB4\xD9";  // "1초 후 재부팅합니다"

TMS_DownloadState& D = g_TmsDownload;

bool Digits(const uint8_t* p, int count, uint32_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool HexValue(const uint8_t* p, int count, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t c = p[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        v = v << 4 | d;
    }
    *value = v;
    return true;
}

bool DownloadActive() { return D.nextBlock[0] != ' '; }

bool ConstantTimeDiffers(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(a[i] ^ b[i]);
    return d != 0;
}

void ClearNext() { std::memcpy(D.nextBlock, "        ", 9); }

void SetNext(uint32_t block) { std::snprintf(D.nextBlock, sizeof D.nextBlock, "%08u", block % 100000000u); }

// The download reply tail after the sub-command: result, next block, size,
// continue flag, "T1".
void SendDownloadReply(uint8_t sub, uint8_t result, const char* next, const char* size, char more) {
    uint8_t out[23];
    out[0] = sub;
    out[1] = result;
    std::memcpy(out + 2, next, 8);
    std::memcpy(out + 10, size, 10);
    out[20] = static_cast<uint8_t>(more);
    out[21] = 'T';
    out[22] = '1';
    SendData(kCommand, sizeof out, out);
}

std::string SizeText(uint32_t size) {
    char t[11];
    std::snprintf(t, sizeof t, "%010u", size);
    return t;
}

// The file name of the download in its folder.
const char* DownloadName() {
    const char* slash = std::strrchr(D.path, '/');
    return slash ? slash + 1 : D.path;
}

// Removes the partial file of the running download.
void RemovePartial() {
    const int dir = DL_OpenFolder(TMS_DOWNLOAD_DIR);
    if (dir < 0) return;
    unlinkat(dir, DownloadName(), 0);
    fsync(dir);
    close(dir);
}

// The failure answer: the download is over, a new start is needed; a
// failed download leaves no file behind.
void Fail(uint8_t sub, uint8_t result) {
    std::printf("TMS download: result %u\n", result);
    if (sub == 0x47 && DownloadActive()) RemovePartial();
    SendDownloadReply(sub, result, "        ", "          ", 'N');
    ClearNext();
    SerialRecv_SetDownloadWatch(0);
    if (sub == 0x47) {
        MSG_ShowLines(kTitle, nullptr, kFailed);
        SYS_Sleep(1000);
    }
}

// A descriptor of the download folder, closed on leaving.
struct Folder {
    int fd = DL_OpenFolder(TMS_DOWNLOAD_DIR);
    ~Folder() {
        if (fd >= 0) close(fd);
    }
};

off_t FileSize(int dir, const char* name, bool* exists) {
    struct stat st {};
    *exists = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    return *exists ? st.st_size : 0;
}

// Appends the bytes and flushes them to storage.
bool Append(int dir, const char* name, const uint8_t* p, size_t n) {
    const int fd = openat(dir, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (n > 0 && ok) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else {
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    if (ok && fsync(fd) != 0) ok = false;
    return close(fd) == 0 && ok;
}

bool CreateEmpty(int dir, const char* name) {
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    return close(fd) == 0;
}

// The whole package: its digest from the start, then the vendor's
// signature. The file is read through one descriptor.
uint8_t CheckPackage(int dir, const char* name) {
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return TMS_ERR_WRITE;
    uint8_t digest[32];
    uint8_t result = TMS_OK;
    if (!PKG_Digest(fd, D.receivedSize, digest) || ConstantTimeDiffers(digest, D.digest, 32)) {
        result = TMS_ERR_DIGEST;
    } else {
        unsigned long long archive = 0;
        std::string why;
        if (!UPDATE_CheckSignature(fd, &archive, why)) {
            std::printf("TMS download: package refused: %s\n", why.c_str());
            result = TMS_ERR_DIGEST;
        }
    }
    close(fd);
    return result;
}

// Answer "sub, 0x00, 0x00, 0x0B, 0x00, 0x00" then the long identity block.
int FixedHead(uint8_t* out, uint8_t sub) {
    const uint8_t head[6] = {sub, 0x00, 0x00, 0x0B, 0x00, 0x00};
    std::memcpy(out, head, sizeof head);
    return sizeof head;
}

}  // namespace

void TMS_CardModuleStatus(int n, const uint8_t* data) {
    (void)n;
    CardTxnRecord& T = g_CardTxn;
    T.resultCode = CARD_RC_OK;
    CardModuleStatusQuery();
    uint8_t out[6 + CARD_IDENTITY_LONG];
    out[0] = data[0];
    out[1] = 0x00;
    const uint32_t c = T.resultCode;
    out[2] = static_cast<uint8_t>(c >> 24);
    out[3] = static_cast<uint8_t>(c >> 16);
    out[4] = static_cast<uint8_t>(c >> 8);
    out[5] = static_cast<uint8_t>(c);
    const int len = 6 + BuildDeviceIdentity(out + 6, true);
    SendData(kCommand, len, out);
}

void TMS_Capability(int n, const uint8_t* data) {
    (void)n;
    uint8_t out[82];
    int len = FixedHead(out, data[0]);
    std::memcpy(out + len, kCapabilities, 32);
    len += 32;
    out[len++] = 0x00;
    out[len++] = 0x00;
    len += BuildDeviceIdentity(out + len, true);
    SetCardResultCode(CARD_RC_OK);
    SendData(kCommand, len, out);
}

void TMS_SettingChange(int n, const uint8_t* data) {
    // Byte 3: '1' contactless reading on, '0' off; bytes 4 and 5 (barcode
    // capture) have no use here.
    if (n > 3 && (data[3] == '1' || data[3] == '0')) {
        const bool on = data[3] == '1';
        g_Config.useRF = on ? 1 : 0;
        const uint8_t mode = on ? 'E' : 'F';
        MX_PortSend(0xC4, 1, &mode);
    }
    UI_System__SetFontSize(20);
    uint8_t out[48];
    int len = FixedHead(out, data[0]);
    len += BuildDeviceIdentity(out + len, true);
    SendData(kCommand, len, out);
    Config_StoreFile("/kvlpro/CONFIG.TXT");
}

void TMS_VersionQuery(int n, const uint8_t* data) {
    (void)n;
    uint8_t out[43];
    int len = 0;
    out[len++] = data[0];
    out[len++] = 0x00;
    out[len++] = 0x00;
    out[len++] = 35;
    std::memset(out + len, 0, 10);
    std::memcpy(out + len, g_Config.productNumber, strnlen(g_Config.productNumber, 10));
    len += 10;
    std::memcpy(out + len, TMS_MODEL, 12);
    len += 12;
    std::memcpy(out + len, TMS_APP_VERSION, 4);
    len += 4;
    std::memcpy(out + len, TMS_VERSION, 4);
    len += 4;
    std::memset(out + len, ' ', 4);
    len += 4;
    out[len++] = 'Y';
    const uint32_t code = g_CardTxn.integrityFlag == 'Y' ? CARD_RC_INTEGRITY : CARD_RC_OK;
    out[len++] = 0x00;
    out[len++] = static_cast<uint8_t>(code >> 16);
    out[len++] = static_cast<uint8_t>(code >> 8);
    out[len++] = static_cast<uint8_t>(code);
    SendData(kCommand, len, out);
}

void TMS_DownloadStart(int n, const uint8_t* data) {
    const uint8_t sub = data[0];
    // sub-command, mode, size (10 digits), digest (32), model and application
    // version (16), package version (8).
    constexpr int kLength = 1 + 1 + 10 + 32 + 16 + 8;
    if (n >= 2 && data[1] != 0 && data[1] != '0') return Fail(sub, TMS_ERR_WRITE);
    uint32_t total = 0;
    if (n < kLength || !Digits(data + 2, 10, &total) || total == 0) return Fail(sub, TMS_ERR_FILE);
    const uint8_t* digest = data + 12;
    const uint8_t* model = data + 44;
    const uint8_t* version = data + 60;

    Folder dir;
    if (dir.fd < 0) return Fail(sub, TMS_ERR_FILE);
    if (std::memcmp(model, "#####XR-K31T1101", 16) != 0) return Fail(sub, TMS_ERR_MODEL);
    if (version[0] != 'E') return Fail(sub, TMS_ERR_VERSION);
    if (std::memcmp(version, TMS_VERSION, 4) <= 0) return Fail(sub, TMS_ERR_VERSION_OLD);
    // The package name is the version without its trailing spaces. It
    // becomes part of a path: only a plain, printable file name will do.
    int nameLen = 8;
    while (nameLen > 0 && version[nameLen - 1] == ' ') --nameLen;
    std::string name(reinterpret_cast<const char*>(version), static_cast<size_t>(nameLen));
    for (char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return Fail(sub, TMS_ERR_VERSION);
    if (name.empty() || !PLAT_IsPlainFileName(name)) return Fail(sub, TMS_ERR_VERSION);

    const std::string path = std::string(TMS_DOWNLOAD_DIR) + "/" + name;
    // One partial download at most: the new start removes every other file
    // of the folder, and a half-received XMODEM file.
    DL_RemoveOthers(dir.fd, name.c_str());
    if (const int down = DL_OpenFolder(DL_DOWN_FOLDER); down >= 0) {
        unlinkat(down, DL_XMODEM_NAME, 0);
        close(down);
    }
    bool exists = false;
    off_t size = FileSize(dir.fd, name.c_str(), &exists);
    uint32_t resume = 0;
    if (exists) {
        if (static_cast<uint64_t>(size) == total) {
            // Already complete: nothing more to load.
            SendDownloadReply(sub, TMS_OK, "        ", SizeText(total).c_str(), 'N');
            return;
        }
        if (size % TMS_BLOCK_SIZE != 0 || static_cast<uint64_t>(size) > total) {
            // Not whole blocks (or more than the package): start again.
            unlinkat(dir.fd, name.c_str(), 0);
            fsync(dir.fd);
            SYS_Sleep(100);
            exists = false;
            size = 0;
        } else {
            resume = static_cast<uint32_t>(size / TMS_BLOCK_SIZE);
        }
    }
    // The package must fit the download cap and the free space (less the
    // reserve that keeps the key files writable).
    const uint64_t cap = DL_Cap(dir.fd, static_cast<uint64_t>(size));
    if (total > cap) {
        std::printf("TMS download: %u bytes refused (at most %llu may be loaded)\n", total,
                    static_cast<unsigned long long>(cap));
        if (exists) unlinkat(dir.fd, name.c_str(), 0);
        return Fail(sub, TMS_ERR_FILE);
    }
    if (!exists && !CreateEmpty(dir.fd, name.c_str())) return Fail(sub, TMS_ERR_FILE);
    fsync(dir.fd);

    std::snprintf(D.path, sizeof D.path, "%s", path.c_str());
    D.totalSize = total;
    std::memcpy(D.digest, digest, 32);
    D.receivedSize = static_cast<uint32_t>(size);
    D.blockCount = (total + TMS_BLOCK_SIZE - 1) / TMS_BLOCK_SIZE;
    D.crcRetries = 0;
    SetNext(resume);
    SendDownloadReply(sub, TMS_OK, D.nextBlock, SizeText(D.receivedSize).c_str(), 'Y');
}

void TMS_DownloadBlock(int n, const uint8_t* data) {
    const uint8_t sub = data[0];
    // sub-command, mode, 16 + 8 characters, block number (8 digits), block
    // length (10 digits), the data, its CRC as 4 hex digits.
    constexpr int kHead = 1 + 1 + 16 + 8 + 8 + 10;
    uint32_t block = 0, length = 0;
    if (!DownloadActive() || n < kHead || !Digits(data + 26, 8, &block)) return Fail(sub, TMS_ERR_SEQUENCE);
    if (std::memcmp(data + 26, D.nextBlock, 8) != 0) return Fail(sub, TMS_ERR_SEQUENCE);
    if (!Digits(data + 34, 10, &length) || length < 1 || length > TMS_BLOCK_SIZE) return Fail(sub, TMS_ERR_FILE);
    // The block must be in the request, and fit the package announced: every
    // block but the last is whole, so a later start can resume at a block.
    const bool last = D.receivedSize + length >= D.totalSize;
    if (static_cast<uint64_t>(n) < kHead + uint64_t{length} + 4 || D.receivedSize + uint64_t{length} > D.totalSize ||
        (!last && length != TMS_BLOCK_SIZE))
        return Fail(sub, TMS_ERR_FILE);
    const uint8_t* bytes = data + kHead;
    uint32_t crc = 0;
    const bool crcOk = HexValue(bytes + length, 4, &crc) && (crc & 0xFFFF) == Crc16Xmodem(bytes, length);
    if (!crcOk) {
        ++D.crcRetries;
        SerialRecv_SetDownloadWatch(0);
        SendDownloadReply(sub, TMS_ERR_CRC, D.nextBlock, SizeText(D.receivedSize).c_str(), D.crcRetries < 3 ? 'Y' : 'N');
        if (D.crcRetries >= 3) MSG_ShowLines(kTitle, nullptr, kFailed, kCrcError);
        return;
    }
    Folder dir;
    if (dir.fd < 0 || !Append(dir.fd, DownloadName(), bytes, length)) return Fail(sub, TMS_ERR_WRITE);
    D.receivedSize += length;
    D.lastBlockTick = SYS_GetTicks();

    if (!last) {
        if (g_SerialRecv.downloadWatch != 1) MSG_ShowLines(kTitle, nullptr, kLoading, kKeepPower);
        SerialRecv_SetDownloadWatch(1);  // also notes the time of this block for the stall watch
        SetNext(block + 1);
        SendDownloadReply(sub, TMS_OK, D.nextBlock, SizeText(D.receivedSize).c_str(), 'Y');
        return;
    }
    // The whole package: its digest and its signature decide.
    if (const uint8_t result = CheckPackage(dir.fd, DownloadName()); result != TMS_OK) return Fail(sub, result);
    SYS_Sleep(50);
    const int down = DL_OpenFolder(DL_DOWN_FOLDER);
    const bool moved = down >= 0 && renameat(dir.fd, DownloadName(), down, std::strrchr(TMS_PACKAGE_PATH, '/') + 1) == 0;
    if (down >= 0) {
        fsync(down);
        close(down);
    }
    if (!moved) return Fail(sub, TMS_ERR_WRITE);
    PLAT_Sync();
    SendDownloadReply(sub, TMS_OK, "        ", SizeText(D.receivedSize).c_str(), 'N');
    ClearNext();
    SerialRecv_SetDownloadWatch(1);
    MSG_ShowLines(kTitle, nullptr, kDone, kRestarting);
    SYS_Sleep(1000);
    PLAT_Reboot();
}

void TMS_Command(uint8_t code, uint8_t subcode, int n, const uint8_t* data) {
    (void)code;
    if (n < 1 || !data) return;
    switch (subcode) {
        case 0x41: TMS_CardModuleStatus(n, data); break;
        case 0x43: TMS_Capability(n, data); break;
        case 0x44: TMS_SettingChange(n, data); break;
        case 0x45: TMS_VersionQuery(n, data); break;
        case 0x46: TMS_DownloadStart(n, data); break;
        case 0x47: TMS_DownloadBlock(n, data); break;
        default: break;
    }
}
