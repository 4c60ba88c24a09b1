# nm -D of libcardreader must list exactly these names, and the library must
# carry a SONAME. Run with -DLIB=... -DNM=... -DOBJDUMP=...
set(expected
  PP_Open PP_Close PP_Send PP_Receive PP_SetTimeOut PP_GetTimeOut PP_SetCommState PP_GetCommState
  PP_SetRICommEvent PP_ClearRICommEvent
  VP_Open VP_Close VP_Send VP_Receive VP_SetTimeOut VP_GetTimeOut VP_SetCommState VP_GetCommState
  VP_SetRICommEvent VP_ClearRICommEvent
  TL_Open TL_Close TL_SetTimeOut TL_GetTimeOut TL_SetCommState TL_GetCommState TL_SetRICommEvent
  TL_ClearRICommEvent TL_GBP_SetNAD TL_GBP_GetNAD TL_GBP_SetSeqNumber TL_GBP_GetSeqNumber
  TL_SendReceive TL_Reset Get_TL_Version
  TLSeCCID_SendReceive TLSeCCID_SetCommandEcho TLSeCCID_GetCommandEcho
  VTB_ComputeLRC VTB_TestLRCs VTB_GetLRC
  PreLCCID_PC_to_RDR_IccPowerOn PreLCCID_PC_to_RDR_IccPowerOff_GetSlotStatus
  PreLCCID_PC_to_RDR_GetParameters PreLCCID_PC_to_RDR_SetParameters PreLCCID_PC_to_RDR_XfrBlock
  PreLCCID_PC_to_RDR_Escape PreLCCID_PC_to_RDR_Secure PreLCCID_SetupCommand
  PreLCCID_RDR_to_PC_CheckIntegrity PreLCCID_SetSlotNb PreLCCID_GetSlotNb PreLCCID_SetSequenceNb
  PreLCCID_GetSequenceNb PreLCCID_InitializeSequenceNb
  TLCCIDGeneric_SendReceive TLCCIDGeneric_SetupCommand
  OpenReaderComm OpenAndInit CloseReaderComm Close GetFirmwareVersion SetGetReaderMode
  SecureMessageSelectList SecureMessageUpdate
  IccPowerOn IccPowerOff GetStatus ExchangeAPDU ExchangeESCAPE ExchangeDATA ExchangePPS
  SetParameters GetParameters SecureCommand
  ICCSetSamIoHandle ICCSetSamSlotNb ICCGetSamSlotNb)

execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT actual)
list(SORT expected)
if(NOT actual STREQUAL expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  message(FATAL_ERROR "exports differ\n  unexpected: ${extra}\n  missing: ${missing}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "SONAME +libcardreader\\.so\\.1")
  message(FATAL_ERROR "no SONAME libcardreader.so.1")
endif()
message(STATUS "libcardreader exports ok")
