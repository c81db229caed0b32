// Entry point; the start-up sequence arrives with the listener.
int main() { return 0; }
