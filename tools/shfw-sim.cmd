@echo off
rem shfw-sim: runs shfw against the SIMULATED bridge unpacked with it.
rem
rem The simulator is a stand-in for the VORTAN bridge library with a simulated
rem sensor hub wired to it: no adapter and no hub are needed, and nothing this
rem runs reaches hardware. It is for trying shfw out, for demonstrations and
rem for scripts that check the tool. To service a real hub, run shfw.exe
rem itself: it uses the real libvortan.dll.
rem
rem The folder simulator\ beside this file holds the simulated libvortan.dll
rem and a copy of shfw.exe, which Windows makes load the DLL of its own folder.
rem VORTAN_SIM, if set, names a scenario file for the simulator (see
rem README.simulator.md); everything else is as for shfw.exe.
setlocal
if not exist "%~dp0simulator\libvortan.dll" (
  echo shfw-sim: the simulated bridge library is missing ^(%~dp0simulator\libvortan.dll^) 1>&2
  exit /b 127
)
"%~dp0simulator\shfw.exe" %*
exit /b %ERRORLEVEL%
