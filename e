BxUpdate: --settings needs a file name. Usage: BxUpdate.exe [--settings FILE [--carrier FILE]] | --help | --version
