// Serial ports (see serial.h): the raw port layer and the POS-port
// operations. Owns the process-wide POS port object g_PosPort. Serial_* run
// on whichever thread owns the port; Port* sends come from any thread, the
// POS port is read only by "SerialThread" or by a handler that paused it.
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "serial_recv.h"
#include "config.h"
#include "sys_thread.h"
#include "sys_util.h"

Serial_Port g_PosPort{{}, 0, {0}, {-1}, {}, {}};

namespace {

// termios speed code for a bit rate; 31250 is opened as 38400. 0 = refused.
speed_t SpeedCode(int speed) {
    switch (speed) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 31250: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return 0;
    }
}

// "SerialThread": created by PortOpen, destroyed by PortClose.
SYS_Thread* g_SerialThread = nullptr;

}  // namespace

// Opens /dev/ttymxc<number> raw 8N1 at speed. 0 on success; -2 unsupported
// speed (nothing opened); -3 open failed; -4 tcgetattr failed; -5 tcflush
// failed; -6 tcsetattr failed (saved settings put back). In the cases -4 to
// -6 the descriptor is closed again.
int Serial_Open(Serial_Port* port, int number, int speed) {
    if (!port) return -1;
    std::snprintf(port->name, sizeof port->name, "%s%d", "/dev/ttymxc", number);
    port->speed = speed;
    const speed_t code = SpeedCode(speed);
    if (code == 0) return -2;

    const std::string path = PLAT_MapPath(port->name);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    port->descriptor = fd;
    if (fd < 0) {
        std::printf("! COMM [%s] - open error : %s\n", port->name, std::strerror(errno));
        return -3;
    }
    if (tcgetattr(fd, &port->saved) != 0) {
        std::printf("! COMM [%s] - tcgetattr error : %s\n", port->name, std::strerror(errno));
        ::close(fd);
        port->descriptor = -1;
        return -4;
    }
    struct termios t;
    std::memset(&t, 0, sizeof t);
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | code;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 200;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    port->settings = t;
    if (tcflush(fd, TCIFLUSH) != 0) {
        std::printf("! COMM [%s] - tcflush error : %s\n", port->name, std::strerror(errno));
        ::close(fd);
        port->descriptor = -1;
        return -5;
    }
    if (tcsetattr(fd, TCSANOW, &port->settings) != 0) {
        std::printf("! COMM [%s] - tcsetattr error : %s\n", port->name, std::strerror(errno));
        tcsetattr(fd, TCSANOW, &port->saved);
        ::close(fd);
        port->descriptor = -1;
        return -6;
    }
    port->open = 1;
    return 0;
}

// Closes the port and puts the settings found at open back. 0; -1 when not
// open; -2 when discarding pending data fails (the port stays open).
int Serial_Close(Serial_Port* port) {
    if (!port) return -1;
    if (port->open != 1) {
        std::printf("! COMM [%s] - already closed\n", port->name);
        return -1;
    }
    const int fd = port->descriptor;
    if (tcflush(fd, TCIOFLUSH) != 0) {
        std::printf("! COMM [%s] - tcflush error : %s\n", port->name, std::strerror(errno));
        return -2;
    }
    tcsetattr(fd, TCSANOW, &port->saved);
    port->open = 0;
    port->descriptor = -1;
    ::close(fd);
    return 0;
}

// One blocking write of len bytes; returns what the write returned (0 for a
// missing buffer or a closed port, negative on a write error).
int Serial_Send(Serial_Port* port, const uint8_t* data, int len) {
    const int fd = port ? port->descriptor.load() : -1;
    if (!data || fd < 0) {
        std::printf("%s : invalid handle %08x \n", "Serial_Send",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
        return 0;
    }
    if (len <= 0) return 0;
    fcntl(fd, F_SETFL, 0);
    ssize_t n;
    do {
        n = ::write(fd, data, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        std::printf("! COMM [%s] - COMM_Write error : %s\n", port->name, std::strerror(errno));
        return -1;
    }
    return static_cast<int>(n);
}

// One read of up to size bytes (blocks until at least one byte is there).
int Serial_Recv(Serial_Port* port, uint8_t* buffer, int size) {
    const int fd = port ? port->descriptor.load() : -1;
    if (!buffer || fd < 0) {
        std::printf("%s : invalid handle %08x \n", "Serial_Recv",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)));
        return 0;
    }
    if (size <= 0) return 0;
    ssize_t n;
    do {
        n = ::read(fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        std::printf("! COMM [%s] - COMM_Read error [len %Xh]: %s\n", port->name,
                    static_cast<unsigned>(size), std::strerror(errno));
        return -1;
    }
    return static_cast<int>(n);
}

int Serial_WaitDataReady(Serial_Port* port, int timeoutMs) {
    const int fd = port ? port->descriptor.load() : -1;
    if (fd < 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r == 0) return 0;
    return 1;  // readable, hung up, or the test itself failed
}

// 1 when the port has data to read (or the test fails), 0 otherwise.
int Serial_IsDataReady(Serial_Port* port) {
    if (!port || port->descriptor < 0) {
        std::printf("%s : invalid handle \n", "Serial_IsDataReady");
        return 0;
    }
    return Serial_WaitDataReady(port, 0) == 1 ? 1 : 0;
}

namespace {
// Lets SYS_WaitPosData wait on the POS port without spinning.
int WaitPosReady(int timeoutMs) {
    const int r = Serial_WaitDataReady(&g_PosPort, timeoutMs);
    if (r == 1) SerialRecv_NoteDataSeen();
    return r;
}
}  // namespace

// Configuration writer's restart: close the POS port and open it again
// with the stored line type and speed. On "SerialThread" itself (a handler
// that stored the configuration) the thread cannot wait for its own end, so
// only the port is reopened under the running loop; either way exactly one
// receive thread remains.
namespace {
std::atomic<uint32_t> g_linkGeneration{0};
}  // namespace

uint32_t PortLinkGeneration() { return g_linkGeneration.load(); }

void PortRestartIfOpen() {
    if (g_PosPort.open != 1) return;
    if (g_SerialThread && pthread_equal(pthread_self(), g_SerialThread->handle)) {
        Serial_Close(&g_PosPort);
        ++g_linkGeneration;
        const int lineType = g_Config.usbType;
        if (Serial_Open(&g_PosPort, lineType == 0 ? 3 : 6, Config_LineSpeed(g_Config.commSpeed)) == 0)
            std::printf("\nSet ComPort => %s\n\n", lineType == 0 ? "SERIAL" : "U2S");
        return;
    }
    PortClose();
    PortOpen();
}

// Opens the POS port of the configured line type and speed and starts
// "SerialThread". 0, or -1 when the port cannot be opened (nothing started).
int PortOpen() {
    Config_SetPortRestartHook(PortRestartIfOpen);
    const int lineType = g_Config.usbType;
    const int number = (lineType == 0) ? 3 : 6;
    ++g_linkGeneration;
    if (Serial_Open(&g_PosPort, number, Config_LineSpeed(g_Config.commSpeed)) != 0) return -1;
    std::printf("\nSet ComPort => %s\n\n", lineType == 0 ? "SERIAL" : "U2S");
    // The receive loop starts enabled. It is set here, not by the thread:
    // a caller may hold the loop as soon as this returns, before the new
    // thread has run its first step.
    SerialRecv_Resume();
    g_SerialThread = SYS_ThreadCreate("SerialThread", Serial_RecvHandler, &g_PosPort);
    // The body finds its thread object in the receive state.
    SerialRecv_SetThread(g_SerialThread);
    if (!g_SerialThread || SYS_ThreadStart(g_SerialThread) != 0) {
        SerialRecv_SetThread(nullptr);
        SYS_ThreadDestroy(&g_SerialThread);
        Serial_Close(&g_PosPort);
        return -1;
    }
    SYS_SetPosDataWaiter(WaitPosReady);
    return 0;
}

// Stops "SerialThread", waits 1000 ms and closes the POS port.
int PortClose() {
    if (g_PosPort.open != 1) return 0;
    SYS_SetPosDataWaiter(nullptr);
    if (g_SerialThread) {
        g_SerialThread->stopFlag.store(1);
        SerialRecv_Wake();  // out of its quiet-line wait at once
    }
    SYS_ThreadDestroy(&g_SerialThread);
    SerialRecv_SetThread(nullptr);
    SYS_Sleep(1000);
    Serial_Close(&g_PosPort);
    return 0;
}

int PortIsDataReady() {
    const int r = Serial_IsDataReady(&g_PosPort);
    if (r == 1) SerialRecv_NoteDataSeen();
    return r;
}

int PortSend(int len, const uint8_t* data) {
    const int r = Serial_Send(&g_PosPort, data, len);
    if (r < 0) SYS_Trace(31, "[%s:%d] PortSend error : %d\n", "PortSend", __LINE__, r);
    return r;
}

int PortSendRaw(int len, const uint8_t* data) { return Serial_Send(&g_PosPort, data, len); }

// Up to timeoutMs / 50 read attempts 50 ms apart; returns the bytes of the
// first read that gives 1..size bytes, or 0.
int PortRecv(int timeoutMs, uint8_t* buffer, int size) {
    const int attempts = timeoutMs / 50;
    for (int i = 0; i < attempts; ++i) {
        const int n = Serial_Recv(&g_PosPort, buffer, size);
        if (n >= 1 && n <= size) return n;
        if (i + 1 < attempts) SYS_Sleep(50);
    }
    return 0;
}
