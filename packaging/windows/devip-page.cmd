@echo off
rem The page of devipctl serve in the default browser, from this folder.
rem The window stays open while the page is served, and after it ends.
title devip page
echo The page opens in your browser. To stop it, press Ctrl-C here or close this window.
echo.
"%~dp0devipctl.exe" serve --open %*
echo.
echo devipctl serve has ended.
pause
