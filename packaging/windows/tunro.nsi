; The Windows installer of Tunro, tunro-VERSION-win64-setup.exe, made on Debian with NSIS
; (the nsis package) by scripts/package-windows, from the files of the zip:
;   makensis -DVERSION=1.5 -DSTAGE=FOLDER -DOUTFILE=FILE packaging/windows/tunro.nsi
; It installs tunro.exe, tunro-tls.dll, tunro.conf.example, README.txt, README.html and
; LICENSE into Program Files\Tunro, adds that folder to the PATH of every user, of the
; user who runs it, or to none (the PATH page; /PATH=system, user or none when silent,
; system by default), makes a Start-menu entry for the README, registers the event source
; Tunro of the Windows Event Log and an uninstaller in "Apps & features". The uninstaller
; removes what the installer made, and nothing else: recordings, configurations and logs
; stay.
; Both run silently with /S.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WinMessages.nsh

!ifndef VERSION | STAGE | OUTFILE
  !error "makensis -DVERSION=... -DSTAGE=... -DOUTFILE=... (scripts/package-windows gives them)"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tunro"
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\Tunro"
!define SYSTEM_ENVIRONMENT "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define USER_ENVIRONMENT "Environment"

Name "Tunro ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tunro"
BrandingText "Tunro ${VERSION}"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "Tunro"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Tunro ${VERSION} setup: a recorder of internet radio"
VIAddVersionKey "LegalCopyright" "The Tunro developers (MIT License)"

LicenseData "${STAGE}\LICENSE"
Page license
Page directory
Page custom PathPage PathPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Which PATH gets the folder: "system", "user" or "none".
Var PathScope
Var SystemChoice
Var UserChoice

; ---- the PATH, edited in the registry

; NSIS strings hold at most NSIS_MAX_STRLEN characters: a longer PATH cannot be read whole,
; and is left as it is (the installer says so).
!define MAX_PATH_VALUE ${NSIS_MAX_STRLEN}

; Sets $R0 to the value of Path under the key of the root $R9 ("HKLM", the system's, or
; "HKCU", the user's), "" when there is none; the error flag when it is too long to read.
!macro ReadPathMacro un
Function ${un}ReadPath
  ClearErrors
  ${If} $R9 == "HKLM"
    ReadRegStr $R0 HKLM "${SYSTEM_ENVIRONMENT}" "Path"
  ${Else}
    ReadRegStr $R0 HKCU "${USER_ENVIRONMENT}" "Path"
  ${EndIf}
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  ; No value, or one too long to read: only the first is no error.
  StrCpy $R0 ""
  StrCpy $R1 0
  ${Do}
    ClearErrors
    ${If} $R9 == "HKLM"
      EnumRegValue $R2 HKLM "${SYSTEM_ENVIRONMENT}" $R1
    ${Else}
      EnumRegValue $R2 HKCU "${USER_ENVIRONMENT}" $R1
    ${EndIf}
    ${If} ${Errors}
    ${OrIf} $R2 == ""
      ClearErrors
      Return
    ${EndIf}
    ${If} $R2 == "Path"
      SetErrors
      Return
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro ReadPathMacro ""
!insertmacro ReadPathMacro "un."

; Writes $R0 as the Path of the root $R9, as the system keeps it (REG_EXPAND_SZ), and tells
; the programs that watch the environment.
!macro WritePathMacro un
Function ${un}WritePath
  ${If} $R9 == "HKLM"
    WriteRegExpandStr HKLM "${SYSTEM_ENVIRONMENT}" "Path" $R0
  ${ElseIf} $R0 == ""
    DeleteRegValue HKCU "${USER_ENVIRONMENT}" "Path"
  ${Else}
    WriteRegExpandStr HKCU "${USER_ENVIRONMENT}" "Path" $R0
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
FunctionEnd
!macroend
!insertmacro WritePathMacro ""
!insertmacro WritePathMacro "un."

; Removes every entry that names $INSTDIR (with or without a final backslash, in any case)
; from the Path of the root $R9; the other entries stay as they were, in their order.
!macro RemoveFromPathMacro un
Function ${un}RemoveFromPath
  Call ${un}ReadPath
  ${If} ${Errors}
    DetailPrint "The PATH is longer than ${MAX_PATH_VALUE} characters: it is left as it is."
    Return
  ${EndIf}
  StrCpy $R1 ""   ; the entries kept
  StrCpy $R2 ""   ; the entry being read
  StrCpy $R3 0    ; where
  StrCpy $R5 0    ; whether one was removed
  StrLen $R4 $R0
  ${Do}
    StrCpy $R6 $R0 1 $R3
    ${If} $R6 == ";"
    ${OrIf} $R3 >= $R4
      ${If} $R2 == $INSTDIR
      ${OrIf} $R2 == "$INSTDIR\"
        StrCpy $R5 1
      ${Else}
        StrCpy $R1 "$R1;$R2"
      ${EndIf}
      StrCpy $R2 ""
    ${Else}
      StrCpy $R2 "$R2$R6"
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${LoopUntil} $R3 > $R4
  ${If} $R5 == 1
    ; Each kept entry was written after a ';': the first one's is not the PATH's.
    StrCpy $R0 $R1 "" 1
    Call ${un}WritePath
    DetailPrint "Removed $INSTDIR from the PATH ($R9)."
  ${EndIf}
FunctionEnd
!macroend
!insertmacro RemoveFromPathMacro ""
!insertmacro RemoveFromPathMacro "un."

; Adds $INSTDIR at the end of the Path of the root $R9.
Function AddToPath
  Call ReadPath
  ${If} ${Errors}
    StrCpy $PathScope "none"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is longer than ${MAX_PATH_VALUE} characters, more than this installer can change. Add $INSTDIR to it yourself to start tunro from any folder." /SD IDOK
    Return
  ${EndIf}
  StrLen $R1 "$R0;$INSTDIR"
  ${If} $R1 >= ${MAX_PATH_VALUE}
    StrCpy $PathScope "none"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH would be longer than ${MAX_PATH_VALUE} characters, more than this installer can write. Add $INSTDIR to it yourself to start tunro from any folder." /SD IDOK
    Return
  ${EndIf}
  ${If} $R0 == ""
    StrCpy $R0 $INSTDIR
  ${Else}
    StrCpy $R1 $R0 1 -1
    ${If} $R1 == ";"
      StrCpy $R0 "$R0$INSTDIR"
    ${Else}
      StrCpy $R0 "$R0;$INSTDIR"
    ${EndIf}
  ${EndIf}
  Call WritePath
  DetailPrint "Added $INSTDIR to the PATH ($R9)."
FunctionEnd

; ---- the installer

Function .onInit
  StrCpy $PathScope "system"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "system"
    ${OrIf} $R1 == "user"
    ${OrIf} $R1 == "none"
      StrCpy $PathScope $R1
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "/PATH= takes system, user or none, not $R1." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function PathPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Tunro is a console program: with its folder in the PATH, a Command Prompt starts it as tunro from any folder."
  Pop $0
  ${NSD_CreateRadioButton} 10u 30u 100% 12u "Add it to the PATH of every user"
  Pop $SystemChoice
  ${NSD_CreateRadioButton} 10u 44u 100% 12u "Add it to my PATH only"
  Pop $UserChoice
  ${NSD_CreateRadioButton} 10u 58u 100% 12u "Leave the PATH as it is"
  Pop $0
  ${If} $PathScope == "system"
    ${NSD_Check} $SystemChoice
  ${ElseIf} $PathScope == "user"
    ${NSD_Check} $UserChoice
  ${Else}
    ${NSD_Check} $0
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function PathPageLeave
  StrCpy $PathScope "none"
  ${NSD_GetState} $SystemChoice $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $PathScope "system"
  ${EndIf}
  ${NSD_GetState} $UserChoice $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $PathScope "user"
  ${EndIf}
FunctionEnd

Section "Tunro"
  SetOutPath "$INSTDIR"
  File "${STAGE}\tunro.exe"
  File "${STAGE}\tunro-tls.dll"
  File "${STAGE}\tunro.conf.example"
  File "${STAGE}\README.txt"
  File "${STAGE}\README.html"
  File "${STAGE}\LICENSE"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Tunro"
  CreateShortcut "$SMPROGRAMS\Tunro\Tunro README.lnk" "$INSTDIR\README.txt"

  ; The events of Tunro read as its own, with the texts of its message table.
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "$INSTDIR\tunro.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7

  ; A folder of an earlier install leaves both PATHs first.
  StrCpy $R9 "HKLM"
  Call RemoveFromPath
  StrCpy $R9 "HKCU"
  Call RemoveFromPath
  ${If} $PathScope == "system"
    StrCpy $R9 "HKLM"
    Call AddToPath
  ${ElseIf} $PathScope == "user"
    StrCpy $R9 "HKCU"
    Call AddToPath
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tunro ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Tunro developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tunro.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "PathScope" $PathScope
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; ---- the uninstaller

Section "Uninstall"
  ; The folder leaves the PATH it was added to (and any other it is found in).
  StrCpy $R9 "HKLM"
  Call un.RemoveFromPath
  StrCpy $R9 "HKCU"
  Call un.RemoveFromPath

  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tunro\Tunro README.lnk"
  RMDir "$SMPROGRAMS\Tunro"

  ; Only what the installer put there: a recording, a configuration or a log made in this
  ; folder stays, and so does the folder then.
  Delete "$INSTDIR\tunro.exe"
  Delete "$INSTDIR\tunro-tls.dll"
  Delete "$INSTDIR\tunro.conf.example"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\README.html"
  Delete "$INSTDIR\LICENSE"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
