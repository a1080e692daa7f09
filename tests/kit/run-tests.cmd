@echo off
rem Velmor's Windows tests, run from this folder on a Windows 10 or 11 x64 machine:
rem   run-tests.cmd [-j N] [MODULE...]
rem runs every test program in bin\ (N at a time; MODULE picks some: text, json, platform, ...,
rem or velmor for the release program's own check), lists what was skipped here and why, and
rem ends with "N passed, M failed". The exit status is 0 only when nothing failed. Each test
rem program's output and the summary are kept in results\. No setting of the machine needs
rem changing. One test program can also be run alone, e.g.
rem   bin\velmor_tools_test.exe --gtest_filter=Workspace.*
setlocal EnableExtensions DisableDelayedExpansion
rem Started by a double click (cmd /c with this script), the window stays open at the end.
setlocal EnableDelayedExpansion
set "clicked="
if /i not "!cmdcmdline:run-tests=!"=="!cmdcmdline!" set "clicked=1"
endlocal & set "VELMOR_KIT_PAUSE=%clicked%"
rem The tests read their data and start their helper programs from this folder.
set "VELMOR_TEST_ROOT=%~dp0."
"%~dp0bin\velmor-test-kit.exe" %*
exit /b %ERRORLEVEL%
