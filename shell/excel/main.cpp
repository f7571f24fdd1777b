/*
 * Runs TForm1 with its default setup through RunProgram.
 */
#include "ProgramStart.h"
#include "TForm1.h"

int main(int argc, char* argv[])
{
    return RunProgram(argc, argv, [] { return std::make_unique<TForm1>(); });
}
