// A GUI program with the launcher's resources, for the packaging tests until the launcher itself
// builds for Windows.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
