; Per-user installer of the Windows program, built by makensis (tools/package-windows.sh).
; Defines given by the build: PRODUCT, VERSION (a.b.c), VERSION4 (a.b.c.d), IDENTIFIER,
; EXE_NAME (the installed program's file name), EXE (the program to install), ICON, OUTFILE.
;
; Parameters besides NSIS's own /S (silent):
;   /P       passive: no questions, progress shown, closes when done
;   /R       start the program when the installation has finished
;   /UPDATE  an update of an existing installation, started by the program itself: the
;            Start-menu shortcut is not made again
;   /ARGS    the program's arguments follow, written by the Windows command-line rules (an
;            argument that starts with "/" is always quoted); the first unquoted "/" word ends them
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define SETTINGS_KEY "Software\${IDENTIFIER}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${SETTINGS_KEY}" "InstallDir"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION4}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PRODUCT} authors"

Var Passive
Var Relaunch
Var Update
Var AppArgs

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Splits the parameters into words as Windows does (quotes group, a quote after an odd number of
; backslashes is literal) and keeps the program's words after /ARGS exactly as written.
Function ReadParameters
  ${GetParameters} $0
  StrLen $1 $0
  StrCpy $2 0   ; position
  StrCpy $5 0   ; inside the /ARGS words
  ${Do}
    ; Skip the blanks before a word.
    ${DoWhile} $2 < $1
      StrCpy $3 $0 1 $2
      ${If} $3 != " "
      ${AndIf} $3 != "$\t"
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    ${If} $2 >= $1
      ${Break}
    ${EndIf}
    StrCpy $6 $2  ; start of the word
    StrCpy $7 0   ; inside quotes
    StrCpy $8 0   ; backslashes just read
    ${DoWhile} $2 < $1
      StrCpy $3 $0 1 $2
      ${If} $3 == "\"
        IntOp $8 $8 + 1
      ${Else}
        ${If} $3 == '"'
          IntOp $9 $8 % 2
          ${If} $9 == 0
            IntOp $7 1 - $7
          ${EndIf}
        ${ElseIf} $7 == 0
        ${AndIf} $3 == " "
          ${Break}
        ${ElseIf} $7 == 0
        ${AndIf} $3 == "$\t"
          ${Break}
        ${EndIf}
        StrCpy $8 0
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    IntOp $9 $2 - $6
    StrCpy $4 $0 $9 $6
    StrCpy $3 $4 1
    ${If} $3 == "/"
      StrCpy $5 0
      ${If} $4 == "/P"
        StrCpy $Passive 1
      ${ElseIf} $4 == "/R"
        StrCpy $Relaunch 1
      ${ElseIf} $4 == "/UPDATE"
        StrCpy $Update 1
      ${ElseIf} $4 == "/ARGS"
        StrCpy $5 1
      ${EndIf}
    ${ElseIf} $5 == 1
      ${If} $AppArgs == ""
        StrCpy $AppArgs $4
      ${Else}
        StrCpy $AppArgs "$AppArgs $4"
      ${EndIf}
    ${EndIf}
  ${Loop}
FunctionEnd

Function .onInit
  StrCpy $Passive 0
  StrCpy $Relaunch 0
  StrCpy $Update 0
  StrCpy $AppArgs ""
  Call ReadParameters
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Function StartProgram
  Exec '"$INSTDIR\${EXE_NAME}" $AppArgs'
FunctionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    Call StartProgram
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  ; An update starts while the program that handed over is still ending: wait (at most ten
  ; seconds) until its file can be written.
  StrCpy $0 0
  ${DoWhile} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ClearErrors
    FileOpen $1 "$INSTDIR\${EXE_NAME}" a
    ${IfNot} ${Errors}
      FileClose $1
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
    ${If} $0 >= 40
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  SetOverwrite on
  File "/oname=${EXE_NAME}" "${EXE}"
  ; The program loads the system's web view through this DLL, found beside it.
  File "/oname=WebView2Loader.dll" "${LOADER}"
  File "/oname=WebView2-LICENSE.txt" "${LICENSE}"
  File "/oname=WebView2-NOTICE.txt" "${NOTICE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; An update keeps what the user made of the installation: a removed shortcut stays removed.
  ${If} $Update != 1
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}"
  ${EndIf}

  WriteRegStr HKCU "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  ; The program's updates come as the kind of package that installed it.
  WriteRegStr HKCU "${SETTINGS_KEY}" "Installer" "nsis"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE_NAME}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\WebView2-LICENSE.txt"
  Delete "$INSTDIR\WebView2-NOTICE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The program's own launch-at-log-on entry goes with it.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${SETTINGS_KEY}"
SectionEnd
