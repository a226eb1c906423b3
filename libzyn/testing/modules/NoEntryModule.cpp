// A library without the module entry, for the module-loader tests.
extern "C" __attribute__((visibility("default"))) int NoEntryModuleMarker()
{
    return 1;
}
