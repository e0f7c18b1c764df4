// A program that is only a layer's library, linked whole with the layers
// below it: if any part of the layer uses a symbol of a higher layer, this
// does not link, and the build fails.
int main() { return 0; }
