// Placeholder translation unit while a library has no sources of its own.
