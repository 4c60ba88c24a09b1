// A library nobody loaded a key into holds no key: its own process, so that
// no other test has loaded one first.
#include "orva_dukpt_cli.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const unsigned char kSecret[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(FreshLibrary, GivesNoKeyBeforeOneIsLoaded) {
    ASSERT_EQ(ORVA_DUKPT_Set_Export_Secret(kSecret, sizeof kSecret), 0);

    // Request PIN Entry straight away and after a Power On Reset: refused,
    // and the record stays as it was (no serial number, no keys).
    for (bool reset : {false, true}) {
        if (reset) ORVA_DUKPT_Power_On_Reset();
        unsigned char record[ORVA_DUKPT_RECORD_LEN];
        std::memset(record, 0xA5, sizeof record);
        record[7] = record[8] = record[9] = 0;  // previous counter 0
        unsigned char before[sizeof record];
        std::memcpy(before, record, sizeof record);
        EXPECT_EQ(ORVA_DUKPT_Request_Pin_Entry("1234", 4, "4012345678909", 13, 7, record),
                  ORVA_DUKPT_ERR_EXHAUSTED)
            << "after reset: " << reset;
        EXPECT_EQ(std::memcmp(record, before, sizeof record), 0) << "after reset: " << reset;
    }

    // The one-call encryption on the fresh state's own text encrypts nothing.
    char info[ORVA_DUKPT_FUTURE_KEY_INFO];
    ASSERT_EQ(ORVA_DUKPT_Export_Future_Key_Info(info), 0);
    char infoBefore[sizeof info];
    std::memcpy(infoBefore, info, sizeof info);
    const unsigned char card[16] = {'4', '0', '1', '2'};
    unsigned char out[272], ksn[10], dataKey[16];
    unsigned int outLen = sizeof out, ksnLen = sizeof ksn;
    std::memset(dataKey, 0, sizeof dataKey);
    EXPECT_EQ(ORVA_DUKPT_AES_Encrypt(out, &outLen, ksn, &ksnLen, card, sizeof card, info, dataKey),
              ORVA_DUKPT_ERR_EXHAUSTED);
    EXPECT_EQ(std::memcmp(info, infoBefore, sizeof info), 0);
    const unsigned char zero[16] = {};
    EXPECT_EQ(std::memcmp(dataKey, zero, sizeof zero), 0);
}

}  // namespace
