@echo off
rem A console for devip (the Start menu's "devip" and "devip command prompt"):
rem the install folder first on this console's PATH alone, the user's profile
rem as the working folder, and the arguments run first (devip-prompt.cmd
rem devip.exe). Started through cmd /k, the console stays open afterwards.
title devip
set "PATH=%~dp0;%PATH%"
cd /d "%USERPROFILE%"
echo devip.exe and devipctl.exe run from this console: devip, devip root,
echo devip dhcp, devip -h, devipctl --help.
echo.
if not "%~1"=="" %*
