// Anchors the precompiled header of the test targets: a program that only
// exists so the header is built once with the tests' flags.
int main()
{
    return 0;
}
