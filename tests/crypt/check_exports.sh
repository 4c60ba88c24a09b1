#!/bin/sh
# The crypto library exports exactly these names, nothing more, nothing less.
# Usage: check_exports.sh path/to/liborva_crypt-3.0.so
set -eu
lib=$1
expected=$(cat <<'LIST' | sort
ORVA_CRYPT_AES_Set_EKey
ORVA_CRYPT_AES_Set_DKey
ORVA_CRYPT_AES_Block
ORVA_CRYPT_AES_CBC
ORVA_CRYPT_AES_CFB
ORVA_CRYPT_AES_Encrypt_Core
ORVA_CRYPT_AES_Decrypt_Core
ORVA_CRYPT_AES_Encrypt
ORVA_CRYPT_AES_Decrypt
ORVA_CRYPT_AES_EncryptEx
ORVA_CRYPT_AES_DecryptEx
ORVA_CRYPT_DES_Set_EKey
ORVA_CRYPT_DES_Set_DKey
ORVA_CRYPT_DES3_Set_EKey2
ORVA_CRYPT_DES3_Set_DKey2
ORVA_CRYPT_DES3_Set_EKey3
ORVA_CRYPT_DES3_Set_DKey3
ORVA_CRYPT_DES_Block
ORVA_CRYPT_DES3_Block
ORVA_CRYPT_DES_CBC
ORVA_CRYPT_DES3_CBC
ORVA_CRYPT_DES_Key_Set_Parity
ORVA_CRYPT_DES_Key_Check_Parity
ORVA_CRYPT_DES_Key_Check_Weak
ORVA_CRYPT_HASH_SHA256_Init
ORVA_CRYPT_HASH_SHA256_Update
ORVA_CRYPT_HASH_SHA256_Final
ORVA_CRYPT_HASH_SHA256
ORVA_CRYPT_HMAC_SHA256_Init
ORVA_CRYPT_HMAC_SHA256_Update
ORVA_CRYPT_HMAC_SHA256_Final
ORVA_CRYPT_HMAC_SHA256_Reset
ORVA_CRYPT_HMAC_SHA256
ORVA_CRYPT_HMAC_CTX_Create
ORVA_CRYPT_HMAC_CTX_Destroy
ORVA_CRYPT_HMAC_Init
ORVA_CRYPT_HMAC_Update
ORVA_CRYPT_HMAC_Final
ORVA_CRYPT_HMAC_Reset
ORVA_CRYPT_HMAC
ORVA_CRYPT_HMAC_GET_DIGEST_LEN
ORVA_CRYPT_KDF2_SHA256
ORVA_CRYPT_Base64_Encode
ORVA_CRYPT_Base64_Decode
ORVA_CRYPT_HMAC_DRBG_Init
ORVA_CRYPT_HMAC_DRBG_Reseed
ORVA_CRYPT_HMAC_DRBG_Update
ORVA_CRYPT_HMAC_DRBG_Random_With_Add
ORVA_CRYPT_HMAC_DRBG_Random_Without_Add
ORVA_CRYPT_HMAC_DRBG_Set_Prediction_Resistance
ORVA_CRYPT_HMAC_DRBG_Set_Entropy_Len
ORVA_CRYPT_HMAC_DRBG_Set_Reseed_Interval
ORVA_CRYPT_HMAC_DRBG_Destroy
ORVA_CRYPT_Get_SHA256_Entropy_Data
ORVA_CRYPT_RNG
ORVA_X9TR31_XOR
ORVA_X9TR31_leftBitShift
ORVA_X9TR31_GetSubKey
ORVA_X9TR31_GetKeyBlockEncryptionKey
ORVA_X9TR31_GetKeyBlockMACKey
ORVA_X9TR31_Get_Enc_Mac_Key
ORVA_PKCRYPT_pk_encrypt
ORVA_PKCRYPT_pk_decrypt
ORVA_PKCRYPT_pk_sign
ORVA_PKCRYPT_pk_verify
hmac_sha256
hmac_desc_list
LIST
)
# Every export carries the library's version; the version's own absolute
# symbol (type A) is not a name of the interface.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $NF}' | sed 's/@.*//' | sort)
unversioned=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $NF}' | grep -v '@@ORVA_CRYPT_3\.0$' || true)
if [ -n "$unversioned" ]; then
  echo "exports without the version ORVA_CRYPT_3.0:"; echo "$unversioned"; exit 1
fi
if [ "$expected" != "$actual" ]; then
  tmp=$(mktemp -d)
  echo "$expected" >"$tmp/expected"
  echo "$actual" >"$tmp/actual"
  echo "exported names differ (< expected, > actual):"
  diff "$tmp/expected" "$tmp/actual" || true
  rm -rf "$tmp"
  exit 1
fi
# The SONAME carries the version.
readelf -d "$lib" | grep -q 'SONAME.*liborva_crypt-3\.0\.so\.[0-9]' || { echo "unversioned SONAME"; exit 1; }
echo "exports OK ($(echo "$actual" | wc -l) names)"
