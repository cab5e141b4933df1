/* The yardstick for start-up under Windows: only GetOpenFileNameA, with the flags, title, initial
 * folder and filter that BxUpdate.exe's dialog has for driver type K7. Built with BxUpdate.exe's
 * manifest, so that the same common controls are loaded. Ends when the dialog is closed. */
#include <windows.h>
/* After <windows.h>, which it needs. */
#include <commdlg.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    char file[4096] = "";
    OPENFILENAMEA ofn;
    (void)instance;
    (void)previous;
    (void)command_line;
    (void)show;
    ZeroMemory(&ofn, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = "Brelvix Settings (DrvK7.ini)\0DrvK7.ini\0\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = "C:\\Programme\\Brelvix";
    ofn.lpstrTitle = "Select your Brelvix directory";
    ofn.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    GetOpenFileNameA(&ofn);
    return 0;
}
