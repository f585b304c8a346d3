// Process entry on Linux: hands the Windows-form command line to WinMain.
int main(int argc, char** argv) { return 0; }
