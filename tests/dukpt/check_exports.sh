#!/usr/bin/env bash
# The dynamic symbol table of liborva_dukpt_cli-3.0 holds exactly the
# functions of its interface and the documented setting functions.
set -euo pipefail
lib=$1
expected="ORVA_DUKPT_ByteToHex
ORVA_DUKPT_Client_PK_Auth_End
ORVA_DUKPT_Client_PK_Auth_Start
ORVA_DUKPT_Derive_DEK
ORVA_DUKPT_Derive_MAK
ORVA_DUKPT_Derive_PEK
ORVA_DUKPT_Export_Future_Key_Info
ORVA_DUKPT_Gen_Non_Reversible_Key
ORVA_DUKPT_Get_Temp_Key
ORVA_DUKPT_HexToByte
ORVA_DUKPT_Import_Future_Key_Info
ORVA_DUKPT_Load_Initial_Key
ORVA_DUKPT_Load_Settings
ORVA_DUKPT_Make_Challenge
ORVA_DUKPT_Make_Response
ORVA_DUKPT_Make_TokenCS
ORVA_DUKPT_Make_TokenSC
ORVA_DUKPT_Power_On_Reset
ORVA_DUKPT_Request_Pin_Entry
ORVA_DUKPT_Set_Export_Secret
ORVA_DUKPT_Set_PSK
ORVA_DUKPT_Verify_Challenge
ORVA_DUKPT_Verify_Response
ORVA_DUKPT_Verify_TokenCS
ORVA_DUKPT_Verify_TokenSC
ORVA_DUKPT_AES_Encrypt
Print_Future_Key_Register"
# Defined dynamic symbols, without their version suffix and the version node itself.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | LC_ALL=C sort)
want=$(LC_ALL=C sort <<<"$expected")
if [ "$actual" != "$want" ]; then
  echo "exported names differ (< expected, > actual):"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
