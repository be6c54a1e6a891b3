// A GUI exe with nothing in it but the resources under test. It uses the
// group icon so the link keeps a real user of it, and exits at once.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    return icon != nullptr ? 0 : 1;
}
