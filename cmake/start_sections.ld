/* Added to the linker's own layout of the Linux program (see CMakeLists.txt): the C library's
   start code (.init) and the stubs through which every call of a processor-picked string
   function goes (.iplt) come first in the code, in the same 64 KiB as the start's functions,
   rather than alone at its far end, where their first use cost a page fault of its own. */
SECTIONS {
  .init : { KEEP(*(SORT_NONE(.init))) }
  .iplt : { *(.iplt) }
} INSERT BEFORE .text;
