// The program around the installed headers' inline functions (see
// CMakeLists.txt): it is linked, not run.
int main() { return 0; }
