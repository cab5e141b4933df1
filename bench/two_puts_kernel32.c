/* The yardstick of the Windows command-line update: the two puts that an update makes, Code and
 * OPT into [Driver], with Kernel32's WritePrivateProfileStringA, in a fresh process that loads
 * Kernel32 alone. Exits 1 when a put fails.
 *
 *   two_puts_kernel32 FILE CODE OPT
 */
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    if (!WritePrivateProfileStringA("Driver", "Code", argv[2], argv[1]) ||
        !WritePrivateProfileStringA("Driver", "OPT", argv[3], argv[1])) {
        return 1;
    }
    return 0;
}
