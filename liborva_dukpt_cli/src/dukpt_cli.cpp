// DUKPT registers of liborva_dukpt_cli-3.0: the originating-device side of
// triple-DES DUKPT (ANSI X9.24-1:2009, Annex A). The program calls it from
// its single processing thread: after the remote key exchange it loads the
// initial key and exports the state, and for each card read it hands the
// stored state to ORVA_DUKPT_AES_Encrypt, which imports it, advances it by
// one transaction and exports it again.
//
// This unit owns the one DUKPT state of the process: the static registers
// below, named as in X9.24-1. The ciphers, KDF2 and Base64 come from
// liborva_crypt-3.0; every temporary key and record is wiped before return.
#include "orva_dukpt_cli.h"

#include "internal.h"
#include "orva_crypt.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

using namespace orva_dukpt;

namespace {

constexpr int kRegisters = 21;
constexpr int kRegisterLen = 17;             // 16-byte key + LRC byte
constexpr uint32_t kCounterMask = 0x1FFFFF;  // 21-bit encryption counter
constexpr uint32_t kLastCounter = 0x1FF800;  // last counter with at most 10 one bits
constexpr uint32_t kLifeTimeLimit = 0x1C622C;
constexpr size_t kKsnB64 = 16;               // Base64 of the 10-byte serial number
constexpr size_t kRegB64 = 24;               // Base64 of a 17-byte register
constexpr size_t kSlot = kRegB64 + 1;        // register text + NUL

// ---- the DUKPT state (one per process) ----
uint8_t future_key_register[kRegisters][kRegisterLen];  // #1..#21: key + LRC
uint8_t key_serial_number[ORVA_DUKPT_KSN_LEN];          // IKSN (59 bits) + 21-bit counter
uint8_t* current_key_pointer = future_key_register[kRegisters - 1];
uint32_t shift_register;        // one bit set: 2^k selects register index 20 - k
uint8_t shift_register_bit_num; // register index the shift register selects
uint8_t crypto_register1[8];    // key generation input/output, PIN block
uint8_t key_register[16];

// Variant masks of X9.24-1:2009: byte positions XORed with 0xFF.
constexpr int kPinVariant[2] = {7, 15};
constexpr int kMacReqVariant[2] = {6, 14};
constexpr int kMacRespVariant[2] = {4, 12};
constexpr int kDataReqVariant[2] = {5, 13};
constexpr int kDataRespVariant[2] = {3, 11};

uint8_t Lrc(const uint8_t* key) {
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += key[i];
    return static_cast<uint8_t>(256 - (sum & 0xFF));
}

bool IsValid(const uint8_t* reg) {
    unsigned sum = 0;
    for (int i = 0; i < kRegisterLen; ++i) sum += reg[i];
    return (sum & 0xFF) == 0;
}

void Erase(uint8_t* reg) {
    Wipe(reg, 16);
    reg[16] = 1;  // 16 zero bytes + 1 sum to 1: invalid
}

// A fresh library holds no key: every register starts erased (LRC byte 1),
// so nothing can be derived from registers nobody loaded.
struct FreshRegisters {
    FreshRegisters() {
        for (auto& reg : future_key_register) Erase(reg);
    }
} fresh_registers;

uint32_t CounterOf(const uint8_t* ksn) {
    return (uint32_t{ksn[7]} & 0x1F) << 16 | uint32_t{ksn[8]} << 8 | ksn[9];
}

void SetCounter(uint8_t* ksn, uint32_t c) {
    c &= kCounterMask;
    ksn[7] = static_cast<uint8_t>((ksn[7] & 0xE0) | (c >> 16));
    ksn[8] = static_cast<uint8_t>(c >> 8);
    ksn[9] = static_cast<uint8_t>(c);
}

int OneBits(uint32_t c) {
    int n = 0;
    for (; c; c &= c - 1) ++n;
    return n;
}

void Variant(const uint8_t* key, const int (&pos)[2], uint8_t* out) {
    std::memcpy(out, key, 16);
    out[pos[0]] ^= 0xFF;
    out[pos[1]] ^= 0xFF;
}

// Two-key triple-DES encryption of one block.
void Tdes(const uint8_t* key16, const uint8_t* in, uint8_t* out) {
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey2(&ctx, key16);
    ORVA_CRYPT_DES3_Block(&ctx, in, out);
    Wipe(&ctx, sizeof ctx);
}

// Data key: each half of the variant encrypted under the whole variant.
void DataKey(const uint8_t* key, const int (&pos)[2], uint8_t* out) {
    uint8_t v[16];
    Variant(key, pos, v);
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey2(&ctx, v);
    ORVA_CRYPT_DES3_Block(&ctx, v, out);
    ORVA_CRYPT_DES3_Block(&ctx, v + 8, out + 8);
    Wipe(&ctx, sizeof ctx);
    Wipe(v, sizeof v);
}

void NonReversible(const uint8_t* key, const uint8_t* data, uint8_t* out) {
    uint8_t k[16], msg[8], res[16];
    std::memcpy(k, key, 16);
    ORVA_CRYPT_DES_CTX ctx;
    for (int half = 1; half >= 0; --half) {
        // Right half under K, left half under K XOR C0C0C0C000000000C0C0C0C000000000.
        if (half == 0)
            for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) k[i] ^= 0xC0;
        for (int i = 0; i < 8; ++i) msg[i] = data[i] ^ k[8 + i];
        ORVA_CRYPT_DES_Set_EKey(&ctx, k);
        ORVA_CRYPT_DES_Block(&ctx, msg, res + 8 * half);
        for (int i = 0; i < 8; ++i) res[8 * half + i] ^= k[8 + i];
    }
    std::memcpy(out, res, 16);
    Wipe(&ctx, sizeof ctx);
    Wipe(k, sizeof k);
    Wipe(msg, sizeof msg);
    Wipe(res, sizeof res);
}

// New Key-3: fill the registers below the shift register's position from the
// current key, then erase the current key and count one transaction.
void NewKey3() {
    uint32_t before;
    do {
        std::memcpy(crypto_register1, key_serial_number + 2, 8);
        crypto_register1[5] |= static_cast<uint8_t>(shift_register >> 16);
        crypto_register1[6] |= static_cast<uint8_t>(shift_register >> 8);
        crypto_register1[7] |= static_cast<uint8_t>(shift_register);
        std::memcpy(key_register, current_key_pointer, 16);
        uint8_t* reg = future_key_register[shift_register_bit_num];
        NonReversible(key_register, crypto_register1, reg);
        reg[16] = Lrc(reg);
        before = shift_register;
        ++shift_register_bit_num;
        shift_register >>= 1;
    } while (before > 1);
    Erase(current_key_pointer);
    SetCounter(key_serial_number, CounterOf(key_serial_number) + 1);
    Wipe(key_register, sizeof key_register);
}

// The registers are encrypted exactly as the crypto library's one-call
// ORVA_CRYPT_AES_Encrypt / _Decrypt do with key type 0 and mode 1 (AES-128,
// CFB-128 from offset 0 of its built-in IV), but through its low-level layer
// with one key schedule for all 21 registers instead of one per register.
// Every register starts from the same IV under the same key, so the first
// keystream block E(IV) is the same for all 21: it is computed once, and only
// the 17th byte (keystream E(first ciphertext block)) costs a block per register.
constexpr uint8_t kBuiltInIv[16] = {0x5C, 0x2E, 0x9A, 0x71, 0xD4, 0x3B, 0x08, 0xF6,
                                    0xA1, 0xE7, 0x5D, 0x2C, 0x93, 0xB0, 0x6F, 0x48};

class RegisterCfb {
public:
    explicit RegisterCfb(ORVA_CRYPT_AES_CTX* ctx) : ctx_(ctx) {
        ORVA_CRYPT_AES_Block(ctx_, ORVA_CRYPT_ENCRYPT, kBuiltInIv, first_);
    }
    ~RegisterCfb() { Wipe(first_, sizeof first_); }
    RegisterCfb(const RegisterCfb&) = delete;
    RegisterCfb& operator=(const RegisterCfb&) = delete;

    int Run(int mode, const uint8_t* in, uint8_t* out) {
        uint8_t chain[16];  // the first ciphertext block
        if (mode == ORVA_CRYPT_DECRYPT) std::memcpy(chain, in, 16);
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(in[i] ^ first_[i]);
        if (mode != ORVA_CRYPT_DECRYPT) std::memcpy(chain, out, 16);
        size_t off = 0;
        return ORVA_CRYPT_AES_CFB(ctx_, mode, chain, &off, in + 16, kRegisterLen - 16, out + 16);
    }

private:
    ORVA_CRYPT_AES_CTX* ctx_;
    uint8_t first_[16];
};

// Export key: the first 16 bytes of KDF2-SHA-256(export secret || KSN).
int ExportKey(const uint8_t* ksn, uint8_t out[16]) {
    const uint8_t* secret = ExportSecret();
    if (!secret) return ORVA_DUKPT_ERR_NO_EXPORT_SECRET;
    uint8_t in[ORVA_DUKPT_SECRET_LEN + ORVA_DUKPT_KSN_LEN];
    std::memcpy(in, secret, ORVA_DUKPT_SECRET_LEN);
    std::memcpy(in + ORVA_DUKPT_SECRET_LEN, ksn, ORVA_DUKPT_KSN_LEN);
    uint32_t len = 16;
    unsigned char* r = ORVA_CRYPT_KDF2_SHA256(in, sizeof in, out, &len);
    Wipe(in, sizeof in);
    return r ? 0 : ORVA_DUKPT_ERR_KDF;
}

bool CheckHexChar(char c, uint8_t& v) {
    if (c >= '0' && c <= '9') {
        v = static_cast<uint8_t>(c - '0');
        return true;
    }
    if (c >= 'A' && c <= 'F') {
        v = static_cast<uint8_t>(c - 'A' + 10);
        return true;
    }
    return false;
}

}  // namespace

extern "C" int ORVA_DUKPT_Gen_Non_Reversible_Key(const unsigned char* key, const unsigned char* data,
                                                 unsigned char* output) {
    if (!key || !data || !output) return ORVA_DUKPT_ERR_NULL;
    NonReversible(key, data, output);
    return 0;
}

extern "C" int ORVA_DUKPT_Derive_PEK(const unsigned char* key, unsigned char* record) {
    if (!key || !record) return ORVA_DUKPT_ERR_NULL;
    Variant(key, kPinVariant, record + ORVA_DUKPT_REC_PIN_KEY);
    return 0;
}

extern "C" int ORVA_DUKPT_Derive_MAK(const unsigned char* key, unsigned char* record) {
    if (!key || !record) return ORVA_DUKPT_ERR_NULL;
    Variant(key, kMacReqVariant, record + ORVA_DUKPT_REC_MAC_REQ_KEY);
    Variant(key, kMacRespVariant, record + ORVA_DUKPT_REC_MAC_RESP_KEY);
    return 0;
}

extern "C" int ORVA_DUKPT_Derive_DEK(const unsigned char* key, unsigned char* record) {
    if (!key || !record) return ORVA_DUKPT_ERR_NULL;
    DataKey(key, kDataReqVariant, record + ORVA_DUKPT_REC_DATA_REQ_KEY);
    DataKey(key, kDataRespVariant, record + ORVA_DUKPT_REC_DATA_RESP_KEY);
    return 0;
}

extern "C" int ORVA_DUKPT_Load_Initial_Key(const unsigned char* initial_key, unsigned int key_len,
                                           const unsigned char* ksn, unsigned int ksn_len) {
    if (!initial_key || !ksn) return ORVA_DUKPT_ERR_NULL;
    if (ksn_len < ORVA_DUKPT_KSN_LEN || key_len < ORVA_DUKPT_KEY_LEN) return ORVA_DUKPT_ERR_LENGTH;
    uint8_t* reg21 = future_key_register[kRegisters - 1];
    std::memcpy(reg21, initial_key, 16);
    reg21[16] = Lrc(reg21);
    current_key_pointer = reg21;
    std::memcpy(key_serial_number, ksn, 8);
    key_serial_number[7] &= 0xE0;
    key_serial_number[8] = key_serial_number[9] = 0;
    shift_register = 0x100000;
    shift_register_bit_num = 0;
    NewKey3();
    return 0;
}

extern "C" int ORVA_DUKPT_Request_Pin_Entry(const char* pin, unsigned int pin_len, const char* pan,
                                            unsigned int pan_len, int flags, unsigned char* record) {
    if (!record) return ORVA_DUKPT_ERR_PIN_PAN_NULL;
    // Exhaustion: the caller's previous transaction used the last counter.
    if (CounterOf(record) == kLastCounter) return ORVA_DUKPT_ERR_EXHAUSTED;
    if (!pin || !pan) return ORVA_DUKPT_ERR_PIN_PAN_NULL;
    if (pan_len < 13) return ORVA_DUKPT_ERR_PAN_LENGTH;

    if (flags & ORVA_DUKPT_FLAG_PIN) {
        // ISO 9564 format 0: 0L PP PP ... F, XOR 0000 + the 12 PAN digits before the check digit.
        uint8_t block[8];
        std::memset(block, 0xFF, sizeof block);
        block[0] = static_cast<uint8_t>(pin_len);
        unsigned digits = pin_len < 14 ? pin_len : 14;
        for (unsigned i = 0; i < digits; ++i) {
            uint8_t d = static_cast<uint8_t>(pin[i] & 0x0F);
            uint8_t& b = block[1 + i / 2];
            b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | d) : static_cast<uint8_t>((d << 4) | 0x0F);
        }
        const char* p = pan + pan_len - 13;
        for (int i = 0; i < 6; ++i) block[2 + i] ^= static_cast<uint8_t>((p[2 * i] & 0x0F) << 4 | (p[2 * i + 1] & 0x0F));
        std::memcpy(crypto_register1, block, 8);
        Wipe(block, sizeof block);
    }

    // Key search: the register of the counter's lowest one bit; an invalid one
    // is skipped together with every counter it served. A search that runs
    // past the end of the counter finds no key: nothing is produced.
    uint32_t c = CounterOf(key_serial_number);
    int index;
    uint32_t shift;
    for (;;) {
        if (c == 0 || c > kCounterMask) {
            Wipe(crypto_register1, sizeof crypto_register1);  // the PIN block goes nowhere
            return ORVA_DUKPT_ERR_EXHAUSTED;
        }
        int k = 0;
        while (!((c >> k) & 1)) ++k;
        shift = uint32_t{1} << k;
        index = 20 - k;
        if (IsValid(future_key_register[index])) break;
        c += shift;
    }
    SetCounter(key_serial_number, c);
    shift_register = shift;
    shift_register_bit_num = static_cast<uint8_t>(index);
    current_key_pointer = future_key_register[index];

    std::memcpy(key_register, current_key_pointer, 16);
    if (flags & ORVA_DUKPT_FLAG_MAC) ORVA_DUKPT_Derive_MAK(key_register, record);
    if (flags & ORVA_DUKPT_FLAG_DATA) ORVA_DUKPT_Derive_DEK(key_register, record);
    if (flags & ORVA_DUKPT_FLAG_PIN) ORVA_DUKPT_Derive_PEK(key_register, record);
    uint8_t pek[16];
    Variant(key_register, kPinVariant, pek);
    Tdes(pek, crypto_register1, record + ORVA_DUKPT_REC_PIN_BLOCK);
    Wipe(pek, sizeof pek);
    Wipe(crypto_register1, sizeof crypto_register1);
    Wipe(key_register, sizeof key_register);
    std::memcpy(record + ORVA_DUKPT_REC_KSN, key_serial_number, ORVA_DUKPT_KSN_LEN);

    // New Key: counters with 10 one bits skip the positions below them.
    if (OneBits(c) >= 10) {
        Erase(current_key_pointer);
        SetCounter(key_serial_number, c + shift_register);
    } else {
        uint32_t before = shift_register;
        shift_register >>= 1;
        ++shift_register_bit_num;
        if (before > 1) {
            NewKey3();
        } else {
            Erase(current_key_pointer);
            SetCounter(key_serial_number, c + 1);
        }
    }

    return CounterOf(record) > kLifeTimeLimit ? ORVA_DUKPT_ERR_LIFETIME : 0;
}

extern "C" int ORVA_DUKPT_Power_On_Reset(void) {
    uint32_t c = 1;
    for (int i = 0; i < kRegisters; ++i)
        if (!IsValid(future_key_register[i])) c += uint32_t{1} << (20 - i);
    SetCounter(key_serial_number, c);
    return 0;
}

extern "C" int ORVA_DUKPT_Export_Future_Key_Info(char* info) {
    if (!info) return ORVA_DUKPT_ERR_NULL;
    std::memset(info, 0, ORVA_DUKPT_FUTURE_KEY_INFO);
    size_t size = kKsnB64 + 1;
    int rc = ORVA_CRYPT_Base64_Encode(reinterpret_cast<unsigned char*>(info), &size, key_serial_number,
                                      ORVA_DUKPT_KSN_LEN);
    if (rc) return rc;
    uint8_t key[16];
    WipeOnExit wipeKey(key, sizeof key);
    if ((rc = ExportKey(key_serial_number, key)) != 0) return rc;
    ORVA_CRYPT_AES_CTX ctx;
    WipeOnExit wipeCtx(&ctx, sizeof ctx);
    if (ORVA_CRYPT_AES_Set_EKey(&ctx, key, sizeof key) != 0) return ORVA_CRYPT_ERR_AES_ENC_KEY_SCHEDULE;
    uint8_t enc[kRegisterLen];
    WipeOnExit wipeEnc(enc, sizeof enc);
    RegisterCfb cfb(&ctx);
    for (int i = 0; i < kRegisters; ++i) {
        if ((rc = cfb.Run(ORVA_CRYPT_ENCRYPT, future_key_register[i], enc)) != 0) return rc;
        size = kSlot;
        rc = ORVA_CRYPT_Base64_Encode(reinterpret_cast<unsigned char*>(info + kKsnB64 + 1 + kSlot * i), &size, enc,
                                      kRegisterLen);
        if (rc) return rc;
    }
    return 0;
}

extern "C" int ORVA_DUKPT_Import_Future_Key_Info(const char* info) {
    if (!info) return ORVA_DUKPT_ERR_NULL;
    // Everything is decoded into local copies first: a failing import leaves
    // the registers as they were.
    uint8_t ksn[ORVA_DUKPT_KSN_LEN];
    uint8_t regs[kRegisters][kRegisterLen];
    uint8_t key[16], enc[kRegisterLen + 2];
    WipeOnExit wipeRegs(regs, sizeof regs), wipeKey(key, sizeof key), wipeEnc(enc, sizeof enc);
    size_t size = sizeof ksn;
    int rc = ORVA_CRYPT_Base64_Decode(ksn, &size, reinterpret_cast<const unsigned char*>(info), kKsnB64);
    if (rc) return rc;
    if (size != sizeof ksn) return ORVA_CRYPT_ERR_BASE64_INVALID_CHAR;
    if ((rc = ExportKey(ksn, key)) != 0) return rc;
    ORVA_CRYPT_AES_CTX ctx;
    WipeOnExit wipeCtx(&ctx, sizeof ctx);
    if (ORVA_CRYPT_AES_Set_EKey(&ctx, key, sizeof key) != 0) return ORVA_CRYPT_ERR_AES_DEC_KEY_SCHEDULE;
    RegisterCfb cfb(&ctx);
    for (int i = 0; i < kRegisters; ++i) {
        size = kRegisterLen;
        rc = ORVA_CRYPT_Base64_Decode(enc, &size,
                                      reinterpret_cast<const unsigned char*>(info + kKsnB64 + 1 + kSlot * i), kRegB64);
        if (rc) return rc;
        if (size != kRegisterLen) return ORVA_CRYPT_ERR_BASE64_INVALID_CHAR;
        if ((rc = cfb.Run(ORVA_CRYPT_DECRYPT, enc, regs[i])) != 0) return rc;
    }
    std::memcpy(key_serial_number, ksn, sizeof ksn);
    std::memcpy(future_key_register, regs, sizeof regs);
    return ORVA_DUKPT_Power_On_Reset();
}

extern "C" int ORVA_DUKPT_AES_Encrypt(unsigned char* output, unsigned int* output_len, unsigned char* ksn,
                                      unsigned int* ksn_len, const unsigned char* input, unsigned int input_len,
                                      char* info, unsigned char* data_key) {
    if (!output || !output_len || !ksn || !ksn_len || !input || !info || !data_key) return ORVA_DUKPT_ERR_NULL;
    // A state that cannot be read is not replaced by whatever the registers
    // held before: the transaction fails and the stored text stays as it is.
    int rc = ORVA_DUKPT_Import_Future_Key_Info(info);
    if (rc) return rc;
    uint8_t record[ORVA_DUKPT_RECORD_LEN] = {};
    WipeOnExit wipeRecord(record, sizeof record);
    static const char kPin[] = "0000", kPan[] = "0000000000000000";
    rc = ORVA_DUKPT_Request_Pin_Entry(kPin, 4, kPan, 16, ORVA_DUKPT_FLAG_PIN | ORVA_DUKPT_FLAG_MAC | ORVA_DUKPT_FLAG_DATA,
                                      record);
    if (rc) return rc;
    std::memcpy(data_key, record + ORVA_DUKPT_REC_DATA_REQ_KEY, 16);
    unsigned int outLen = 0;
    rc = ORVA_CRYPT_AES_Encrypt(output, &outLen, input, input_len, record + ORVA_DUKPT_REC_DATA_REQ_KEY, 16,
                                ORVA_CRYPT_AES_KEYTYPE_128, ORVA_CRYPT_AES_MODE_CBC);
    if (rc) return rc;
    if ((rc = ORVA_DUKPT_Export_Future_Key_Info(info)) != 0) return rc;
    *output_len = outLen;
    std::memcpy(ksn, record + ORVA_DUKPT_REC_KSN, ORVA_DUKPT_KSN_LEN);
    *ksn_len = ORVA_DUKPT_KSN_LEN;
    return 0;
}

extern "C" int Print_Future_Key_Register(void) {
    std::printf("********** Future Key Register **********\n");
    for (int i = 0; i < kRegisters; ++i) std::printf("%d--%02x\n", i, future_key_register[i][16]);
    std::printf("*****************************************\n");
    return 0;
}

extern "C" int ORVA_DUKPT_HexToByte(unsigned char* output, unsigned int* output_len, const char* hex,
                                    unsigned int hex_len) {
    if (!output || !output_len || !hex) return ORVA_DUKPT_ERR_HEX;
    unsigned int n = hex_len / 2;
    *output_len = n;
    for (unsigned int i = 0; i < n; ++i) {
        uint8_t hi, lo;
        if (!CheckHexChar(hex[2 * i], hi) || !CheckHexChar(hex[2 * i + 1], lo)) return ORVA_DUKPT_ERR_HEX;
        output[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

extern "C" int ORVA_DUKPT_ByteToHex(char* output, unsigned int* output_len, const unsigned char* bytes,
                                    unsigned int count) {
    if (!output || !output_len || (!bytes && count)) return ORVA_DUKPT_ERR_HEX;
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < count; ++i) {
        output[2 * i] = kDigits[bytes[i] >> 4];
        output[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    output[2 * count] = 0;
    *output_len = 2 * count;
    return 0;
}
