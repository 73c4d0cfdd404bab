#pragma once
// Where the program runs: the user's data folder, which holds the knowledge
// files and, in Resources/, the templates of the information pages, all
// addressed relative to the working directory.
#include <string>

// The templates that come with the program: the installed data folder
// (<prefix>/share/tarnix/Resources beside the program's bin/), else, for a
// program run from its build tree, the source tree's Resources/. Empty when
// neither is there.
std::string ProgramTemplatesFolder();

// Makes `folder` (with its parents) when missing, makes it the working
// directory, and copies every file of `templatesFrom` that Resources/ lacks
// into Resources/; a file already there, changed by the user or not, stays
// as it is. False, with the reason in `error`, when the folder cannot be
// made or entered; a template that cannot be copied is logged and skipped.
bool EnterDataDirectory(const std::string& folder, const std::string& templatesFrom,
                        std::string& error);
