#!/usr/bin/env bash
# Checks the dynamic symbol table of the program: each of its exported cipher
# primitives is there and defined, and the program's other functions are not.
set -euo pipefail
prog=$1
want=(SeedEncrypt SeedDecrypt SeedEncRoundKey SEED_Encrypt SEED_Decrypt SEED_KeySchedKey
      SHA256_Init SHA256_Process SHA256_Close SHA256_Transform SHA256_K
      ORVA_CRYPT_Base64_Encode ORVA_CRYPT_Base64_Decode)
all=$(nm -D --defined-only "$prog" | awk '$2 != "A" {print $3}')
syms=$(sed 's/@.*//' <<<"$all")
rc=0
for s in "${want[@]}"; do
  grep -qx "$s" <<<"$syms" || { echo "missing export: $s"; rc=1; }
  # under the program's own version, never the crypto library's
  grep -qx "$s@@NUVA_2900P_PRIM" <<<"$all" || { echo "export without version NUVA_2900P_PRIM: $s"; rc=1; }
done
# Internal helpers of the program must stay internal.
for s in MD5Init MD5Final DES_Encrypt DES_Decrypt PRIM_Wipe; do
  grep -qx "$s" <<<"$syms" && { echo "unexpected export: $s"; rc=1; }
done
for s in SHA256_CheckFileDigest PLAT_MapPath; do
  grep -q "$s" <<<"$syms" && { echo "unexpected export: $s"; rc=1; }
done
exit $rc
