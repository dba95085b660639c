// The precompiled test headers need one compilation of their own to be made in.
