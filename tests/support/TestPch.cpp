// The precompiled header of the tests is built from this otherwise empty source.
