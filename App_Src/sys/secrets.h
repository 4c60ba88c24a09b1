// The program's protected settings: the keys and passwords the unit shares
// with its peers or its technicians (signature master key, PIN-pad master
// key, cash IC PIN field mask, service codes). They are never constants of
// the code. They live in one file, /kvlpro/ORva/program.conf, mode 0600,
// owned by the program's user, read once at start:
//
//   # comment
//   NAME=VALUE
//
// The file is opened relative to its folder (ORva), which must be a real
// folder, not a link, owned by the program's user or root, that neither
// group nor others may write; the file itself is opened without following
// a link and without waiting (a FIFO put there cannot hang the start), and
// must be a regular file owned by the program's user. A file that group or
// others may read, a symbolic link, a special file, a file of another user
// or a malformed line is refused whole (nothing is loaded). The values are
// kept in memory that a core dump leaves out. A missing value
// disables only what needs it; the caller prints a console line and answers
// with its error path. Values are never printed.
//
// Names (factory values are written by `nuva-run prepare` on a host and by
// the factory procedure on the unit):
//   SIGN_MASTER_KEY        signature master key, 16 hex characters
//   PINPAD_MASTER_KEY      PIN-pad master key, 16 characters
//   CASHIC_PIN_MASK        cash IC PIN field mask, 16 hex digits (8 bytes)
//   SERVICE_CODE_VERSION, SERVICE_CODE_QUIT, SERVICE_CODE_SETTINGS,
//   SERVICE_CODE_FACTORY, SERVICE_CODE_SN_DOWNLOAD, SERVICE_CODE_SAM_INIT,
//   SERVICE_CODE_ERASE     the service codes of the service-code menu
#pragma once

#include <cstddef>

// Unit path of the settings file (mapped through the platform layer).
constexpr const char* kSecretsPath = "/kvlpro/ORva/program.conf";

// Result codes of Secrets_Load.
enum {
    SECRETS_OK = 0,
    SECRETS_ERR_OPEN = -1,    // missing, not a regular file, a link, unreadable
    SECRETS_ERR_ACCESS = -2,  // group or others may read or write it
    SECRETS_ERR_FORMAT = -3,  // a line that is not NAME=VALUE, too long, too many
    SECRETS_ERR_OWNER = -4,   // not owned by the program's user
    SECRETS_ERR_FOLDER = -5,  // its folder is a link, not a folder, or others may write it
};

// Checks the folder of a secrets file (host path): 0, or SECRETS_ERR_FOLDER.
// The DUKPT settings file in the same folder is read only when it passes.
int Secrets_CheckFolder(const char* hostDir);

// Reads the file at a host path (already mapped). On success the loaded
// values replace the previous ones; on failure every value is forgotten
// (wiped). Safe to call again (tests).
int Secrets_LoadFile(const char* hostPath);
// Reads kSecretsPath through the platform layer; prints a console line on
// failure (never a value).
int Secrets_Load();
// Copies the value of NAME, NUL-terminated, into out (size bytes). Returns
// its length, or -1 when the setting is missing or does not fit.
int Secrets_Get(const char* name, char* out, size_t size);
// True when NAME has a value.
bool Secrets_Has(const char* name);
// Forgets every value (wiped).
void Secrets_Clear();
// Where the values are kept (tests check that core dumps leave it out).
const void* Secrets_StorageAddress();

// A buffer that holds a secret and wipes itself when it goes out of scope.
template <size_t N>
struct SecretBuffer {
    char value[N] = {};
    int length = -1;
    SecretBuffer() = default;
    explicit SecretBuffer(const char* name) { length = Secrets_Get(name, value, N); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer();
    bool ok() const { return length >= 0; }
};

void Secrets_Wipe(void* p, size_t n);

template <size_t N>
SecretBuffer<N>::~SecretBuffer() {
    Secrets_Wipe(value, N);
}
