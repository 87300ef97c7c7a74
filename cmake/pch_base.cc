// Compiled only to make the shared precompiled headers of the packages and tests.
