// Translation unit of a library folder that has no sources yet.
