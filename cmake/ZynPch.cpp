// The one source of the precompiled-header carriers
// (cmake/ZynPrecompiledHeaders.cmake). They exist for their precompiled header
// alone; the programs among them have to have a main.
int main()
{
    return 0;
}
