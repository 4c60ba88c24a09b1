// The MX link to the card module (see mx_link.h).
//
// Kept cross-call: the card-data hold timer is a UI timer (ui_button.h), so
// that it expires on the UI thread like every other screen timer. The link
// reaches the flows above it only through the card handlers they install
// (MX_SetCardHandlers).
//
// "MXSerialThread" waits on the port with poll() and reads whatever the
// module sends as one burst: the first bytes and those that follow within a
// few milliseconds, so that a key packet or a frame written in one piece is
// seen in one piece, as a 10 ms polling reader would see it. The burst is
// examined (key packet, card notice) and appended to the ring, all under the
// ring lock, so a frame reader never sees half of it. Readers wait on a
// condition variable that every append signals, so an answer is taken as
// soon as it is in.
//
// Everything the module sends may carry card data (track data, chip data);
// the receive buffer, the consumed part of the ring and the send buffer are
// wiped after use.
#include "mx_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config.h"
#include "startup.h"
#include "frame_codec.h"
#include "sys_util.h"
#include "ui_button.h"
#include "util.h"
#include "sys_thread.h"

#include <SDL/SDL.h>

// The port starts closed (descriptor -1), every other field zero.
MX_Link g_MxLink = {{{}, 0, {0}, {-1}, {}, {}}, nullptr, {0}, {}, {}, 0, 0, {}, 0, 0,
                     {0}, 0, {}, {0}, {}, {}, {0}};

namespace {

using Clock = std::chrono::steady_clock;

// Time to wait for the rest of a burst: a pause this long ends it.
constexpr int kBurstGapMs = 5;
constexpr int kNoticeWaitMs = 200;  // longest wait for the rest of a card notice
// Receive-thread turn when the line is quiet. Data, MX_Close and quit all
// end the wait at once, so the turn only bounds a missed wake-up.
constexpr int kIdlePollMs = SYS_WAKE_BACKSTOP_MS;
// An incomplete frame is kept for its remaining bytes while the line has
// delivered something within this time; after it the fragment is dropped.
constexpr int kFragmentKeepMs = 500;

std::mutex g_ringLock;                 // ring, key ring and their indexes
std::condition_variable g_ringChanged; // signalled on every append / key
uint8_t g_frame[MX_SCAN_LIMIT];        // a frame taken for a waiter (ring lock)
uint32_t g_ringSerial = 0;             // bumped on every append / key (ring lock)
Clock::time_point g_lastAppend;        // time of the last append (ring lock)
std::mutex g_sendLock;                 // send buffer and the write of a frame
int g_wakeFd = -1;                     // eventfd: wakes the receive thread on close
MX_CardHandlers g_handlers{};          // installed by the credit transaction
std::mutex g_handlersLock;
uint32_t g_holdGeneration = 0;         // bumped by every new hold timer (link mutex)

// Holds the link mutex for a scope (the hold timer id and generation).
class LinkLock {
public:
    LinkLock() { SYS_LockLock(g_pLinkMutex); }
    ~LinkLock() { SYS_LockUnlock(g_pLinkMutex); }
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;
};

// Overwrites a buffer that held card data: zeros, 0xFF, zeros, through a
// volatile pointer so that the stores are not dropped.
void WipeBytes(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0x00;
    for (size_t i = 0; i < n; ++i) b[i] = 0xFF;
    for (size_t i = 0; i < n; ++i) b[i] = 0x00;
}

int RingUsed() {
    return (g_MxLink.ringWrite - g_MxLink.ringRead + MX_RING_SIZE) % MX_RING_SIZE;
}

uint8_t RingAt(int offset) { return g_MxLink.ring[(g_MxLink.ringRead + offset) % MX_RING_SIZE]; }

// Copies n bytes from ring offset `offset` (from the read index) to out.
void RingCopy(int offset, uint8_t* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = RingAt(offset + i);
}

// Wipes and forgets the first n unread bytes (ring lock held).
void RingConsume(int n) {
    for (int i = 0; i < n; ++i) g_MxLink.ring[(g_MxLink.ringRead + i) % MX_RING_SIZE] = 0;
    g_MxLink.ringRead = (g_MxLink.ringRead + n) % MX_RING_SIZE;
}

// Appends bytes to the ring (ring lock held). When they do not fit, the
// oldest unread bytes make room, as on a ring that wraps over its reader.
void RingAppend(const uint8_t* data, int n) {
    constexpr int capacity = MX_RING_SIZE - 1;
    if (n > capacity) {
        data += n - capacity;
        n = capacity;
    }
    int freeBytes = capacity - RingUsed();
    if (n > freeBytes) RingConsume(n - freeBytes);
    int w = g_MxLink.ringWrite;
    int first = std::min(n, MX_RING_SIZE - w);
    std::memcpy(g_MxLink.ring + w, data, size_t(first));
    std::memcpy(g_MxLink.ring, data + first, size_t(n - first));
    g_MxLink.ringWrite = (w + n) % MX_RING_SIZE;
}

void KeyPush(uint8_t key) {
    g_MxLink.keyRing[g_MxLink.keyWrite] = key;
    g_MxLink.keyWrite = (g_MxLink.keyWrite + 1) % MX_KEY_RING_SIZE;
    if (g_MxLink.keyWrite == g_MxLink.keyRead)  // full: the oldest key goes
        g_MxLink.keyRead = (g_MxLink.keyRead + 1) % MX_KEY_RING_SIZE;
}

void Signal() {
    ++g_ringSerial;
    g_ringChanged.notify_all();
}

MX_CardHandlers Handlers() {
    std::lock_guard<std::mutex> lock(g_handlersLock);
    return g_handlers;
}

// Expiry of the card-data hold timer, on the UI thread. It wipes only when
// its timer is still the pending one: a timer that was cancelled, or
// replaced by a newer notice, after it fired (its event already queued)
// leaves the card data alone.
void OnHoldTimerExpired(UI_Window*, SDL_Event* event) {
    uint32_t generation = uint32_t(reinterpret_cast<uintptr_t>(event ? event->user.data2 : nullptr));
    bool current;
    {
        LinkLock lock;
        current = g_MxLink.holdTimerId != 0 && generation == g_holdGeneration;
        if (current) g_MxLink.holdTimerId = 0;
    }
    if (!current) return;
    if (auto wipe = Handlers().wipeCardData) wipe();
}

void StartHoldTimer() {
    LinkLock lock;
    uint32_t generation = ++g_holdGeneration;
    g_MxLink.holdTimerId = UI_Timer__AddOnUI(MX_HOLD_TIMER_MS, 0, OnHoldTimerExpired,
                                             reinterpret_cast<void*>(uintptr_t(generation)));
}

int PortDescriptor() { return g_MxLink.port.descriptor.load(); }

// Waits for the port (or the wake-up of MX_Close, or quit). 1 readable, 0 not.
int WaitReadable(int timeoutMs) {
    pollfd fds[3] = {{PortDescriptor(), POLLIN, 0}, {g_wakeFd, POLLIN, 0}, {SYS_QuitWakeFd(), POLLIN, 0}};
    int r = poll(fds, 3, timeoutMs);
    if (r <= 0) return 0;
    if (fds[1].revents & POLLIN) {
        uint64_t v;
        if (read(g_wakeFd, &v, sizeof v) < 0) { /* nothing to do */ }
    }
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

// True when the bytes of a burst are whole: one key packet, or CRC frames
// that each end with their ETX and carry a matching CRC. The module has then
// finished what it had to say, and the reader need not wait out the burst
// gap (which would add kBurstGapMs to every answer of the module).
bool BurstIsWhole(const uint8_t* buf, int n) {
    if (n == 3 && buf[0] == 0xFF && buf[1] == 0xFE) return true;
    int i = 0;
    while (i < n) {
        if (n - i < int(CRC_FRAME_HEADER) || buf[i] != FRAME_STX) return false;
        const int len = int(buf[i + 7]) << 8 | buf[i + 8];
        const int total = len + int(CRC_FRAME_OVERHEAD);
        if (n - i < total || buf[i + total - 1] != FRAME_ETX) return false;
        const uint16_t crc = Crc16Umts(buf + i + 1, size_t(len) + CRC_FRAME_HEADER - 1);
        if (buf[i + total - 3] != (crc >> 8) || buf[i + total - 2] != (crc & 0xFF)) return false;
        i += total;
    }
    return n > 0;
}

// Reads one burst into the receive buffer. Returns the byte count (0 when
// nothing could be read).
int ReadBurst() {
    uint8_t* buf = g_MxLink.recvBuf;
    int n = Serial_Recv(&g_MxLink.port, buf, MX_RECV_SIZE);
    if (n <= 0) {
        // A read that gives nothing is tried once more after 50 ms.
        SYS_Sleep(50);
        if (!WaitReadable(0)) return 0;
        n = Serial_Recv(&g_MxLink.port, buf, MX_RECV_SIZE);
        if (n <= 0) return 0;
    }
    // A card notice is taken whole from its burst: while the burst starts
    // with a notice whose frame is not complete yet, a pause in the line
    // (a busy sender) does not end the burst; at most kNoticeWaitMs more.
    auto noticeIncomplete = [buf](int have) {
        if (have < 9) return have >= 7 && (buf[6] == 0xAD || buf[6] == 0xAE || buf[6] == 0xAF);
        if (buf[6] != 0xAD && buf[6] != 0xAE && buf[6] != 0xAF) return false;
        return have < (int(buf[7]) << 8 | buf[8]) + int(CRC_FRAME_OVERHEAD);
    };
    const auto noticeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNoticeWaitMs);
    while (n < MX_RECV_SIZE && g_MxLink.readingOn.load() && !BurstIsWhole(buf, n)) {
        pollfd fd{PortDescriptor(), POLLIN, 0};
        int waitMs = kBurstGapMs;
        if (noticeIncomplete(n)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(noticeDeadline - std::chrono::steady_clock::now());
            waitMs = std::max(kBurstGapMs, int(left.count()));
        }
        if (poll(&fd, 1, waitMs) <= 0 || !(fd.revents & POLLIN)) break;
        int more = Serial_Recv(&g_MxLink.port, buf + n, MX_RECV_SIZE - n);
        if (more <= 0) break;
        n += more;
    }
    return n;
}

// Bytes of a burst that belong to the card notice at its start: the frame
// as its LEN says, and any bytes behind it up to the next frame start of
// either address order (STX, id, 0E 01 0B 01 or 0B 01 0E 01) or key packet
// (FF FE k). A frame start that is cut off by the end of the burst is not
// recognised: its bytes are wiped with the notice.
int NoticeExtent(const uint8_t* buf, int n) {
    int i = n >= 9 ? std::min(n, (int(buf[7]) << 8 | buf[8]) + int(CRC_FRAME_OVERHEAD)) : n;
    for (; i < n; ++i) {
        if (buf[i] == 0xFF && i + 2 < n && buf[i + 1] == 0xFE) break;
        if (buf[i] == FRAME_STX && i + 5 < n &&
            ((buf[i + 2] == 0x0E && buf[i + 3] == 0x01 && buf[i + 4] == 0x0B && buf[i + 5] == 0x01) ||
             (buf[i + 2] == 0x0B && buf[i + 3] == 0x01 && buf[i + 4] == 0x0E && buf[i + 5] == 0x01)))
            break;
    }
    return i;
}

// Drops an unfinished frame at the end of the ring (ring lock held): the
// whole frames before it stay for their waiters.
void DropUnfinishedFrameLocked() {
    const int used = RingUsed();
    int i = 0;
    while (i < used) {
        if (RingAt(i) != FRAME_STX) {
            ++i;
            continue;
        }
        const int total = used - i >= int(CRC_FRAME_HEADER)
                              ? (int(RingAt(i + 7)) << 8 | RingAt(i + 8)) + int(CRC_FRAME_OVERHEAD)
                              : used - i + 1;
        if (total > MX_SCAN_LIMIT) {
            ++i;
            continue;
        }
        if (used - i >= total) {
            i += total;
            continue;
        }
        for (int k = i; k < used; ++k) g_MxLink.ring[(g_MxLink.ringRead + k) % MX_RING_SIZE] = 0;
        g_MxLink.ringWrite = (g_MxLink.ringRead + i) % MX_RING_SIZE;
        return;
    }
}

// One burst from the module: key packet, card notice, then the ring.
void TakeBurst(int n) {
    uint8_t* buf = g_MxLink.recvBuf;
    if (n == 3 && buf[0] == 0xFF && buf[1] == 0xFE) {
        std::lock_guard<std::mutex> lock(g_ringLock);
        KeyPush(buf[2]);
        Signal();
        return;
    }
    // A card notice is a frame of the module at the start of the read. The
    // module addresses its frames 0E 01 0B 01; the unit's own order
    // 0B .. 0E is taken too.
    bool addressed = n >= 7 && ((buf[2] == 0x0E && buf[4] == 0x0B) || (buf[2] == 0x0B && buf[4] == 0x0E));
    if (!g_MxLink.notificationsSuspended.load() && addressed &&
        (buf[6] == 0xAD || buf[6] == 0xAE || buf[6] == 0xAF)) {
        uint8_t command = buf[6];
        MX_CancelHoldTimer();
        MX_CardHandlers h = Handlers();
        // The card data is in its store before the notice goes out: a POS
        // that asks for the read at once must find it there.
        if (command == 0xAF && h.storeCardData) {
            // Only what the frame says it holds and what was really read.
            int len = n >= 9 ? (int(buf[7]) << 8 | buf[8]) : 0;
            len = std::min({len, n - 9, int(MX_CARD_DATA_SIZE)});
            h.storeCardData(buf + 9, std::max(len, 0));
        }
        StartHoldTimer();  // the five seconds run from the card data's arrival
        if (h.notice) h.notice(command, buf, n);
        // Everything the notice brought goes: its frame and whatever came
        // with it up to the next frame start or key packet (a LEN shorter
        // than the read must not leave card data in the ring). A frame or
        // key packet behind it (an answer that shared the burst) stays.
        WipeBytes(buf, size_t(NoticeExtent(buf, n)));
    }
    {
        std::lock_guard<std::mutex> lock(g_ringLock);
        // A frame start the module never finished (the line was quiet for
        // a while) must not take the new bytes for its rest.
        if (Clock::now() - g_lastAppend >= std::chrono::milliseconds(kFragmentKeepMs)) DropUnfinishedFrameLocked();
        RingAppend(buf, n);
        g_lastAppend = Clock::now();
        Signal();
    }
    WipeBytes(buf, size_t(n));
}

void* MXSerialThread(void* /*port*/) {
    SYS_Thread* self = g_MxLink.thread;
    SYS_ThreadMarkRunning(self);
    g_MxLink.readingOn.store(1);
    int failedTurns = 0;
    while (!SYS_ThreadShouldStop(self)) {
        if (!g_MxLink.readingOn.load() || PortDescriptor() < 0) {
            WaitReadable(10);
            continue;
        }
        if (!WaitReadable(kIdlePollMs)) continue;
        if (!g_MxLink.readingOn.load()) continue;
        int n = ReadBurst();
        if (n > 0) {
            TakeBurst(n);
            failedTurns = 0;
        } else if (++failedTurns > 2) {
            // The line reports data but gives none (the other side hung
            // up): do not spin on it.
            WaitReadable(0);
            SYS_Sleep(500);
        }
    }
    SYS_ThreadClearRunning(self);
    return nullptr;
}

// Waits on the ring until its serial moves past `seen` or the deadline.
bool WaitRing(std::unique_lock<std::mutex>& lock, uint32_t seen, Clock::time_point deadline) {
    return g_ringChanged.wait_until(lock, deadline, [&] { return g_ringSerial != seen; });
}

// Takes a frame with the ring lock held (see MX_RecvFrame).
int RecvFrameLocked(uint8_t* out, int outSize, int* outLen) {
    int used = RingUsed();
    int i = 0;
    while (i < used && i < MX_SCAN_LIMIT) {
        if (RingAt(i) != FRAME_STX) {
            ++i;
            continue;
        }
        if (used - i < int(CRC_FRAME_HEADER)) break;  // header still coming
        int total = (int(RingAt(i + 7)) << 8 | RingAt(i + 8)) + int(CRC_FRAME_OVERHEAD);
        if (total > MX_SCAN_LIMIT) {
            // A length no frame of the module has: not a frame start.
            ++i;
            continue;
        }
        if (used - i < total) break;  // rest still coming
        RingConsume(i);
        if (total > outSize) {
            std::printf("MX_RecvFrame: frame of %d bytes dropped (buffer %d)\n", total, outSize);
            RingConsume(total);
            return 0;
        }
        RingCopy(0, out, total);
        RingConsume(total);
        *outLen = total;
        return 1;
    }
    if (i < used && i < MX_SCAN_LIMIT) {
        // A frame has begun but is not complete. Keep it while the line is
        // still delivering; a fragment the module never finished is dropped.
        auto since = Clock::now() - g_lastAppend;
        if (since < std::chrono::milliseconds(kFragmentKeepMs)) {
            RingConsume(i);
            return 0;
        }
        i = used;
    }
    RingConsume(std::min(i, used));
    return 0;
}

// Takes the first whole frame whose command is one of `commands` with the
// ring lock held. Frames of other commands before it stay where they are:
// they belong to other waiters (a reader-mode answer the idle screen waits
// for must not take a credit answer, nor the other way round). 1 and the
// frame in out, 0 when none is complete yet.
int RecvFrameOfLocked(const uint8_t* commands, int count, uint8_t* out, int outSize, int* outLen) {
    const int used = RingUsed();
    int i = 0;
    while (i < used) {
        if (RingAt(i) != FRAME_STX) {
            ++i;
            continue;
        }
        if (used - i < int(CRC_FRAME_HEADER)) break;  // header still coming
        const int total = (int(RingAt(i + 7)) << 8 | RingAt(i + 8)) + int(CRC_FRAME_OVERHEAD);
        if (total > MX_SCAN_LIMIT) {  // a length no frame of the module has
            ++i;
            continue;
        }
        if (used - i < total) break;  // rest still coming
        if (RingAt(i + total - 1) != FRAME_ETX) {  // not a frame start after all
            ++i;
            continue;
        }
        if (std::find(commands, commands + count, RingAt(i + 6)) == commands + count) {
            i += total;  // another waiter's frame
            continue;
        }
        const bool fits = total <= outSize;
        if (fits) RingCopy(i, out, total);
        else std::printf("MX_RecvFrame: frame of %d bytes dropped (buffer %d)\n", total, outSize);
        // Out of the ring: the bytes before it move up over it, and the
        // front, which now holds copies, is wiped and given up.
        for (int k = i - 1; k >= 0; --k)
            g_MxLink.ring[(g_MxLink.ringRead + k + total) % MX_RING_SIZE] = RingAt(k);
        RingConsume(total);
        if (!fits) return 0;
        *outLen = total;
        return 1;
    }
    return 0;
}

}  // namespace

void MX_SetCardHandlers(const MX_CardHandlers* handlers) {
    std::lock_guard<std::mutex> lock(g_handlersLock);
    g_handlers = handlers ? *handlers : MX_CardHandlers{};
}

int MX_Open() {
    UTIL_SetModuleFrameWaiter(MX_WaitFrame);
    if (MX_IsOpen()) MX_Close();
    g_MxLink.port.descriptor.store(-1);
    if (Serial_Open(&g_MxLink.port, MX_PORT_NUMBER, MX_PORT_SPEED) != 0) return -1;
    {
        std::lock_guard<std::mutex> lock(g_ringLock);
        g_MxLink.ringWrite = g_MxLink.ringRead = 0;
        g_MxLink.keyWrite = g_MxLink.keyRead = 0;
        std::memset(g_MxLink.ring, 0, sizeof g_MxLink.ring);
        g_lastAppend = Clock::now();
    }
    if (g_wakeFd < 0) g_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g_MxLink.thread = SYS_ThreadCreate("MXSerialThread", MXSerialThread, &g_MxLink.port);
    if (!g_MxLink.thread || SYS_ThreadStart(g_MxLink.thread) != 0) {
        SYS_ThreadDestroy(&g_MxLink.thread);
        Serial_Close(&g_MxLink.port);
        return -1;
    }
    return 0;
}

void MX_Close() {
    g_MxLink.readingOn.store(0);
    if (g_MxLink.thread) {
        if (g_wakeFd >= 0) {
            uint64_t one = 1;
            if (write(g_wakeFd, &one, sizeof one) < 0) { /* the thread wakes on its own */ }
        }
        SYS_ThreadDestroy(&g_MxLink.thread);
    }
    MX_CancelHoldTimer();
    if (g_MxLink.port.open.load()) Serial_Close(&g_MxLink.port);
    std::lock_guard<std::mutex> lock(g_ringLock);
    WipeBytes(g_MxLink.ring, sizeof g_MxLink.ring);
    g_MxLink.ringWrite = g_MxLink.ringRead = 0;
}

int MX_IsOpen() { return g_MxLink.port.open.load() == 1 && g_MxLink.thread != nullptr; }

void MX_FlushRing() {
    std::lock_guard<std::mutex> lock(g_ringLock);
    RingConsume(RingUsed());
}

int MX_KeyAvailable() {
    std::lock_guard<std::mutex> lock(g_ringLock);
    return g_MxLink.keyRead != g_MxLink.keyWrite ? 1 : 0;
}

int MX_TakeKey() {
    std::lock_guard<std::mutex> lock(g_ringLock);
    if (g_MxLink.keyRead == g_MxLink.keyWrite) return -1;
    int key = g_MxLink.keyRing[g_MxLink.keyRead];
    g_MxLink.keyRead = (g_MxLink.keyRead + 1) % MX_KEY_RING_SIZE;
    return key;
}

void MX_ResetKeys(int waiting) {
    {
        std::lock_guard<std::mutex> lock(g_ringLock);
        g_MxLink.keyRead = g_MxLink.keyWrite;
    }
    g_MxLink.waiting.store(waiting);
}

void MX_SetWaiting(int waiting) { g_MxLink.waiting.store(waiting); }

void MX_SetNotificationsSuspended(int suspended) {
    g_MxLink.notificationsSuspended.store(suspended ? 1 : 0);
}

int MX_PortSend(uint8_t command, int len, const uint8_t* data) {
    if (len < 0 || len > MX_SEND_SIZE - int(CRC_FRAME_OVERHEAD) || (len > 0 && !data)) return -1;
    std::lock_guard<std::mutex> lock(g_sendLock);
    size_t n = BuildCrcFrame(g_MxLink.sendBuf, sizeof g_MxLink.sendBuf, g_MxLink.frameId,
                             FRAME_ADDR_POS_TO_UNIT, command, data, size_t(len));
    int r = Serial_Send(&g_MxLink.port, g_MxLink.sendBuf, int(n));
    if (r < 0) SYS_Trace(31, "[%s] error : %d\n", "MX_PortSend", r);
    WipeBytes(g_MxLink.sendBuf, n);
    return r;
}

int MX_RecvFrame(uint8_t* out, int outSize, int* outLen) {
    if (!out || !outLen) return 0;
    std::lock_guard<std::mutex> lock(g_ringLock);
    return RecvFrameLocked(out, outSize, outLen);
}

int MX_WaitData(int timeoutMs) {
    std::unique_lock<std::mutex> lock(g_ringLock);
    uint32_t seen = g_ringSerial;
    if (RingUsed() > 0 || g_MxLink.keyRead != g_MxLink.keyWrite) return 1;
    return WaitRing(lock, seen, Clock::now() + std::chrono::milliseconds(timeoutMs)) ? 1 : 0;
}

int MX_TakeFrameOf(const uint8_t* commands, int count, uint8_t* out, int outSize, int* outLen, int timeoutMs) {
    if (!commands || count <= 0 || !out || !outLen) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(g_ringLock);
    // The look at the ring and the wait are under one lock: bytes appended
    // in between wake the wait, so an answer is taken whenever it comes.
    for (;;) {
        if (RecvFrameOfLocked(commands, count, out, outSize, outLen)) return 1;
        const auto now = Clock::now();
        if (now >= deadline || SYS_IsQuit()) return 0;
        // At least every 100 ms: a fragment kept in the ring is given up
        // by time, not by an append.
        WaitRing(lock, g_ringSerial, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

int MX_WaitAnswer(uint8_t command, int timeoutMs) {
    static uint8_t frame[MX_SCAN_LIMIT];  // one caller at a time: screens and handlers
    static std::mutex frameLock;
    std::lock_guard<std::mutex> lock(frameLock);
    int len = 0;
    if (!MX_TakeFrameOf(&command, 1, frame, int(sizeof frame), &len, timeoutMs)) return 0;
    WipeBytes(frame, size_t(len));
    return 1;
}

int MX_WaitFrame(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(g_ringLock);
    for (;;) {
        int len = 0;
        if (RecvFrameLocked(g_frame, sizeof g_frame, &len)) {
            WipeBytes(g_frame, size_t(len));
            return 1;
        }
        if (Clock::now() >= deadline) return 0;
        uint32_t seen = g_ringSerial;
        WaitRing(lock, seen, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    }
}

int MX_Transact(uint8_t command, const uint8_t* data, int len, uint8_t* out, int outSize,
                int* outLen, int timeoutMs) {
    MX_ResetKeys(1);
    MX_PortSend(command, len, data);
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(g_ringLock);
    for (;;) {
        int flen = 0;
        while (RecvFrameLocked(g_frame, sizeof g_frame, &flen)) {
            int n = flen - int(CRC_FRAME_HEADER);
            if (n <= 0) continue;
            if (!out || !outLen || n > outSize) {
                std::printf("MX_Transact: answer of %d bytes dropped (buffer %d)\n", n, outSize);
                WipeBytes(g_frame, size_t(flen));
                continue;
            }
            std::memcpy(out, g_frame + CRC_FRAME_HEADER, size_t(n));
            WipeBytes(g_frame, size_t(flen));
            *outLen = n;
            g_MxLink.waiting.store(0);
            return 1;
        }
        bool cancel = false;
        while (g_MxLink.keyRead != g_MxLink.keyWrite) {
            int key = g_MxLink.keyRing[g_MxLink.keyRead];
            g_MxLink.keyRead = (g_MxLink.keyRead + 1) % MX_KEY_RING_SIZE;
            if (key == MX_KEY_CANCEL) {
                cancel = true;
                break;
            }
        }
        if (cancel) {
            lock.unlock();
            MX_PortSend(0x31, 0, nullptr);
            g_MxLink.waiting.store(0);
            return -1;
        }
        if (Clock::now() >= deadline) break;
        // The answer may complete a fragment that is kept in the ring; wake
        // at least every 10 ms as a polling reader would.
        uint32_t seen = g_ringSerial;
        WaitRing(lock, seen, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    }
    g_MxLink.waiting.store(0);
    return 0;
}

int MX_SetContactless(int on) {
    const uint8_t mode = on ? 'E' : 'F';
    return MX_PortSend(0xC4, 1, &mode);
}

namespace {

// Waits until at least `want` bytes are in the ring or the time is up, and
// stops early when the program is stopping. Returns the bytes in the ring.
int CollectRing(int want, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(g_ringLock);
    while (RingUsed() < want && !SYS_IsQuit()) {
        auto now = Clock::now();
        if (now >= deadline) break;
        uint32_t seen = g_ringSerial;
        WaitRing(lock, seen, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    return RingUsed();
}

bool ValidBcdClock(const uint8_t* b) {
    for (int i = 0; i < 7; ++i)
        if ((b[i] >> 4) > 9 || (b[i] & 0x0F) > 9) return false;
    auto v = [&](int i) { return (b[i] >> 4) * 10 + (b[i] & 0x0F); };
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = v(2), day = v(3);
    return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && v(4) <= 23 &&
           v(5) <= 59 && v(6) <= 59;
}

}  // namespace

int MX_Introduce() {
    if (!MX_IsOpen()) return -1;
    MX_FlushRing();
    g_MxLink.frameId = 0;

    // 1. The marker until at least 22 bytes come back within a second.
    static const uint8_t kInfo[] = {'@', '@', '@', 'I', 'N', 'F', 'O', '@', '@', '@'};
    constexpr int kInfoTotal = MX_INFO_SIZE + MX_INFO_EXT_SIZE;
    for (;;) {
        if (SYS_IsQuit()) return -1;
        MX_FlushRing();  // count only what answers this marker
        Serial_Send(&g_MxLink.port, kInfo, int(sizeof kInfo));
        auto start = Clock::now();
        if (CollectRing(kInfoTotal, 1000) >= MX_INFO_SIZE) {
            // The 32 bytes that follow may still be on their way.
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            CollectRing(kInfoTotal, int(std::max<long>(0, 1000 - spent.count())));
            break;
        }
        SYS_Sleep(5);
    }
    {
        std::lock_guard<std::mutex> lock(g_ringLock);
        uint8_t info[kInfoTotal] = {};
        int got = std::min(RingUsed(), kInfoTotal);
        RingCopy(0, info, got);
        std::memcpy(g_MxLink.moduleInfo, info, MX_INFO_SIZE);
        g_MxLink.moduleInfo[MX_INFO_SIZE] = '\0';
        std::memcpy(g_MxLink.moduleInfoExt, info + MX_INFO_SIZE, MX_INFO_EXT_SIZE);
        RingConsume(RingUsed());
    }

    // 2. The module's clock sets the unit's.
    MX_PortSend(0x43, 0, nullptr);
    constexpr int kClockFrame = int(CRC_FRAME_OVERHEAD) + 7;
    CollectRing(kClockFrame, 1000);
    {
        uint8_t answer[kClockFrame] = {};
        int got;
        {
            std::lock_guard<std::mutex> lock(g_ringLock);
            got = std::min(RingUsed(), kClockFrame);
            RingCopy(0, answer, got);
            RingConsume(RingUsed());
        }
        // The seven BCD bytes at offset 9 must all be there and be a date.
        if (got >= int(CRC_FRAME_HEADER) + 7 && answer[6] == 0x43 && ValidBcdClock(answer + 9)) {
            char text[15];
            for (int i = 0; i < 7; ++i) {
                text[2 * i] = char('0' + (answer[9 + i] >> 4));
                text[2 * i + 1] = char('0' + (answer[9 + i] & 0x0F));
            }
            text[14] = '\0';
            SYS_SetClock(text);
        }
    }

    // 3. The module's mode, then the unit's product number.
    const uint8_t zero = '0';
    MX_PortSend(0x95, 1, &zero);
    uint8_t product[10] = {};
    size_t plen = strnlen(g_Config.productNumber, sizeof g_Config.productNumber);
    std::memcpy(product, g_Config.productNumber, std::min(plen, sizeof product));
    MX_PortSend(0x45, int(sizeof product), product);
    return 0;
}

void MX_CancelHoldTimer() {
    LinkLock lock;
    int id = g_MxLink.holdTimerId.exchange(0);
    ++g_holdGeneration;
    // Removing waits for a callback that is running on the timer thread;
    // that callback only posts the expiry and takes no lock of ours.
    if (id != 0) UI_Timer__Remove(id);
}
