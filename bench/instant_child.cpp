// A child program that ends as soon as it starts: what is left of a launch
// is then the launcher's own cost.

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
