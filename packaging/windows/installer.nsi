; Per-user installer of EmberTide Launcher.exe: no administrator, everything under the user's
; own folders and registry hive. Built by the CMake target "installer" (cmake/windows/Installer.cmake),
; which passes LAUNCHER_EXE, ICON, VERSION, VERSION4 and OUTFILE with -D.
;
;   Setup.exe                                  pages: install folder, game folder
;   Setup.exe /S [/GAMEDIR=C:\Games\EmberTide] [/D=C:\install\folder]   silent; /D= comes last
;   Uninstall.exe [/S]                         keeps the game and data folders unless the box
;                                              (silent: /REMOVEDATA) asks to remove them
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
BrandingText "EmberTide ${VERSION}"

!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT "EmberTide"
!define EXE_NAME "EmberTide Launcher.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\EmberTide"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\EmberTide"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION4}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "EmberTide setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "EmberTide"

Var GameDir

Page directory
PageEx directory
  DirText "Choose the folder the game is downloaded into." "Game folder"
  DirVar $GameDir
PageExEnd
Page instfiles

UninstPage uninstConfirm
PageEx un.components
  ComponentText "The game and the launcher's data (log, settings, web view) are kept unless you tick the box." \
                "" "Also remove:"
PageExEnd
UninstPage instfiles

Function .onInit
  SetShellVarContext current
  ; The folder chosen at an earlier install, so that an update of the program keeps the game
  ; where it is; else the launcher's own default, "Game" in its data folder.
  ReadRegStr $GameDir HKCU "${UNINST_KEY}" "GameFolder"
  ${If} $GameDir == ""
    StrCpy $GameDir "$LOCALAPPDATA\EmberTide\Game"
  ${EndIf}
  ${GetParameters} $R0
  Call GameDirOption
  ${If} $R1 != ""
    StrCpy $GameDir $R1
  ${EndIf}
FunctionEnd

; $R1: the value of /GAMEDIR= in the parameters $R0, "" when absent. Accepted forms:
; "/GAMEDIR=C:\My Games", /GAMEDIR="C:\My Games" and, like /D=, /GAMEDIR=C:\My Games unquoted up
; to the next " /". (FileFunc's GetOptions takes an apostrophe in the value for a quote and
; loses the option, as in "Jeu d'Été".)
Function GameDirOption
  StrCpy $R1 ""
  StrLen $R9 $R0
  StrCpy $R2 0
  find:
    IntCmp $R2 $R9 done 0 done
    StrCpy $R3 $R0 9 $R2
    StrCpy $R5 ""
    ${If} $R2 > 0
      IntOp $R4 $R2 - 1
      StrCpy $R5 $R0 1 $R4
    ${EndIf}
    ${If} $R3 == "/GAMEDIR="
      ; only at the start of a word
      ${If} $R5 == ""
      ${OrIf} $R5 == " "
      ${OrIf} $R5 == '"'
        IntOp $R2 $R2 + 9
        StrCpy $R6 $R0 1 $R2
        StrCpy $R7 " /"
        ${If} $R5 == '"'
          StrCpy $R7 '"'
        ${ElseIf} $R6 == '"'
          StrCpy $R7 '"'
          IntOp $R2 $R2 + 1
        ${EndIf}
        StrLen $R8 $R7
        StrCpy $R4 $R2
        value:
          StrCpy $R6 $R0 $R8 $R4
          ${If} $R6 == $R7
          ${OrIf} $R6 == ""
            IntOp $R4 $R4 - $R2
            StrCpy $R1 $R0 $R4 $R2
            Goto trim
          ${EndIf}
          IntOp $R4 $R4 + 1
          Goto value
      ${EndIf}
    ${EndIf}
    IntOp $R2 $R2 + 1
    Goto find
  trim:
    StrCpy $R6 $R1 1 -1
    ${If} $R6 == " "
      StrCpy $R1 $R1 -1
      Goto trim
    ${EndIf}
  done:
FunctionEnd

; $R0 as a JSON string body: "\" and '"' escaped, every character outside printable ASCII as
; \uXXXX, so the file is plain ASCII and reads as UTF-8 whatever the system's code page (FileWrite
; writes that code page, which would spoil a name such as "Jérôme" in the profile's path).
Function JsonEscape
  StrCpy $R1 ""
  StrCpy $R2 0
  loop:
    StrCpy $R3 $R0 1 $R2
    StrCmp $R3 "" done
    System::Call "*(&w1 R3)p.R4"
    System::Call "*$R4(&i2 .R5)"
    System::Free $R4
    ${If} $R3 == "\"
      StrCpy $R1 "$R1\\"
    ${ElseIf} $R3 == '"'
      StrCpy $R1 '$R1\"'
    ${ElseIf} $R5 < 0x20
    ${OrIf} $R5 > 0x7e
      IntFmt $R6 "%04x" $R5
      StrCpy $R1 "$R1\u$R6"
    ${Else}
      StrCpy $R1 "$R1$R3"
    ${EndIf}
    IntOp $R2 $R2 + 1
    Goto loop
  done:
  StrCpy $R0 $R1
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${LAUNCHER_EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The game folder chosen, beside the executable: it overrides the data folder's file key by key.
  StrCpy $R0 $GameDir
  Call JsonEscape
  ClearErrors
  FileOpen $0 "$INSTDIR\launcher.json" w
  FileWrite $0 '{"dir": "$R0"}$\r$\n'
  FileClose $0
  ${If} ${Errors}
    Abort "Could not write $INSTDIR\launcher.json"
  ${EndIf}

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "GameFolder" "$GameDir"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $1
SectionEnd

; Only what the installer and a self-update put there; a game folder chosen inside the install
; folder keeps the folder alive (RMDir without /r removes only an empty one).
Section "-un.Program"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${EXE_NAME}.old"
  Delete "$INSTDIR\${EXE_NAME}.new"
  Delete "$INSTDIR\launcher.json"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
SectionEnd

; Unticked unless asked for. The game folder goes whole only when the launcher manages it (it
; holds ".patch"): a folder the player pointed at by mistake, such as Documents, loses nothing but
; is removed if empty.
Section /o "un.The game and the launcher's data" RemoveData
  ReadRegStr $0 HKCU "${UNINST_KEY}" "GameFolder"
  StrLen $1 $0
  ${If} $1 > 3
    ${If} ${FileExists} "$0\.patch\*.*"
      RMDir /r "$0"
    ${Else}
      RMDir "$0"
    ${EndIf}
  ${EndIf}
  RMDir /r "$LOCALAPPDATA\EmberTide"
SectionEnd

Section "-un.Registry"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

; After the sections: it names one of them.
Function un.onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${RemoveData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
