// Entry point of NUVA-2900P: brings the services up in their fixed order,
// blocks until the UI system's quit flag is set, and takes them down again.
// The start and stop sequence is built up service by service.
int main() { return 0; }
