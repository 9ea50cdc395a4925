// Template instantiations that the test trees compile once, in SharedInstantiations.cpp, instead of in every unity
// batch that uses them (see cmake/FastBuild.cmake). The unity build includes this file after each source of a batch,
// so it has no include guard: a group of declarations is made once the headers it needs have been included, and
// only once. Declaring an instantiation extern after the batch used it is enough, since the compiler emits the
// template's functions at the end of the translation unit.
//
// STOW_INSTANTIATE is "extern template" in the batches and "template" in SharedInstantiations.cpp.
#ifndef STOW_INSTANTIATE
#define STOW_INSTANTIATE extern template
#endif

// std::string (in C++20 the standard library no longer declares its instantiation extern) and its vectors.
#if defined(_BASIC_STRING_H) && !defined(STOW_SHARED_STRING)
#define STOW_SHARED_STRING
STOW_INSTANTIATE class std::basic_string<char>;
#endif
#if defined(_BASIC_STRING_H) && defined(_STL_VECTOR_H) && !defined(STOW_SHARED_VECTORS)
#define STOW_SHARED_VECTORS
STOW_INSTANTIATE class std::vector<std::string>;
STOW_INSTANTIATE class std::vector<char>;
STOW_INSTANTIATE class std::vector<unsigned char>;
#endif
// (A map's and a set's code is their tree's.)
#if defined(_BASIC_STRING_H) && defined(_STL_TREE_H) && !defined(STOW_SHARED_TREES)
#define STOW_SHARED_TREES
STOW_INSTANTIATE class std::_Rb_tree<std::string, std::pair<const std::string, std::string>,
                                     std::_Select1st<std::pair<const std::string, std::string>>, std::less<std::string>,
                                     std::allocator<std::pair<const std::string, std::string>>>;
STOW_INSTANTIATE class std::_Rb_tree<std::string, std::string, std::_Identity<std::string>, std::less<std::string>,
                                     std::allocator<std::string>>;
#endif
#if defined(_STL_BVECTOR_H) && !defined(STOW_SHARED_BIT_VECTOR)
#define STOW_SHARED_BIT_VECTOR
STOW_INSTANTIATE class std::vector<bool>;
#endif
#if defined(_STL_DEQUE_H) && !defined(STOW_SHARED_DEQUE)
#define STOW_SHARED_DEQUE
STOW_INSTANTIATE class std::deque<char>;
#endif

// nlohmann::json: the value, its containers, the writer, and the reader of text in memory.
#if defined(INCLUDE_NLOHMANN_JSON_HPP_) && !defined(STOW_SHARED_JSON)
#define STOW_SHARED_JSON
STOW_INSTANTIATE class nlohmann::basic_json<>;
STOW_INSTANTIATE class std::vector<nlohmann::json>;
STOW_INSTANTIATE class nlohmann::detail::iter_impl<const nlohmann::json>;
STOW_INSTANTIATE class nlohmann::detail::json_ref<nlohmann::json>;
STOW_INSTANTIATE class std::_Rb_tree<std::string, std::pair<const std::string, nlohmann::json>,
                                     std::_Select1st<std::pair<const std::string, nlohmann::json>>, std::less<void>,
                                     std::allocator<std::pair<const std::string, nlohmann::json>>>;
STOW_INSTANTIATE class nlohmann::detail::serializer<nlohmann::json>;
STOW_INSTANTIATE class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
STOW_INSTANTIATE class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
STOW_INSTANTIATE class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
STOW_INSTANTIATE class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
STOW_INSTANTIATE class nlohmann::detail::lexer<nlohmann::json,
                                               nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
STOW_INSTANTIATE class nlohmann::detail::parser<nlohmann::json,
                                                nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
#endif

// boost::format: the formatter, its buffer and items, its parsing of the format and its feeding of an argument.
#if defined(BOOST_FORMAT_HPP) && !defined(STOW_SHARED_FORMAT)
#define STOW_SHARED_FORMAT
STOW_INSTANTIATE class boost::basic_format<char>;
STOW_INSTANTIATE class boost::io::detail::format_item<char, std::char_traits<char>, std::allocator<char>>;
STOW_INSTANTIATE class boost::io::detail::stream_format_state<char, std::char_traits<char>>;
// (Not whole: a constructor of the buffer, and the vector's default-constructing members, do not compile.)
STOW_INSTANTIATE void boost::io::basic_altstringbuf<char>::clear_buffer();
STOW_INSTANTIATE void boost::io::basic_altstringbuf<char>::dealloc();
STOW_INSTANTIATE boost::io::basic_altstringbuf<char>::int_type boost::io::basic_altstringbuf<char>::overflow(int_type);
STOW_INSTANTIATE boost::io::basic_altstringbuf<char>::int_type boost::io::basic_altstringbuf<char>::pbackfail(int_type);
STOW_INSTANTIATE boost::io::basic_altstringbuf<char>::int_type boost::io::basic_altstringbuf<char>::underflow();
STOW_INSTANTIATE boost::io::basic_altstringbuf<char>::pos_type boost::io::basic_altstringbuf<char>::seekoff(
    off_type, std::ios_base::seekdir, std::ios_base::openmode);
STOW_INSTANTIATE boost::io::basic_altstringbuf<char>::pos_type boost::io::basic_altstringbuf<char>::seekpos(
    pos_type, std::ios_base::openmode);
STOW_INSTANTIATE void
std::vector<boost::io::detail::format_item<char, std::char_traits<char>, std::allocator<char>>>::resize(
    size_type, const value_type&);
STOW_INSTANTIATE void
std::vector<boost::io::detail::format_item<char, std::char_traits<char>, std::allocator<char>>>::assign(
    size_type, const value_type&);
STOW_INSTANTIATE bool boost::io::detail::parse_printf_directive<char, std::char_traits<char>, std::allocator<char>,
                                                                std::string::const_iterator, std::ctype<char>>(
    std::string::const_iterator&, const std::string::const_iterator&,
    boost::io::detail::format_item<char, std::char_traits<char>, std::allocator<char>>*, const std::ctype<char>&,
    std::size_t, unsigned char);
STOW_INSTANTIATE int boost::io::detail::upper_bound_from_fstring<std::string, std::ctype<char>>(const std::string&,
                                                                                                const char,
                                                                                                const std::ctype<char>&,
                                                                                                unsigned char);
STOW_INSTANTIATE void boost::io::detail::put<char, std::char_traits<char>, std::allocator<char>,
                                             const boost::io::detail::put_holder<char, std::char_traits<char>>&>(
    const boost::io::detail::put_holder<char, std::char_traits<char>>&,
    const boost::io::detail::format_item<char, std::char_traits<char>, std::allocator<char>>&, std::string&,
    boost::io::basic_altstringbuf<char>&, std::locale*);
STOW_INSTANTIATE void boost::io::detail::distribute<char, std::char_traits<char>, std::allocator<char>,
                                                    const boost::io::detail::put_holder<char, std::char_traits<char>>&>(
    boost::basic_format<char>&, const boost::io::detail::put_holder<char, std::char_traits<char>>&);
#endif
#if defined(BOOST_FORMAT_HPP) && defined(BOOST_THROW_EXCEPTION_HPP_INCLUDED) && !defined(STOW_SHARED_FORMAT_ERRORS)
#define STOW_SHARED_FORMAT_ERRORS
STOW_INSTANTIATE class boost::wrapexcept<boost::io::too_few_args>;
STOW_INSTANTIATE class boost::wrapexcept<boost::io::too_many_args>;
STOW_INSTANTIATE class boost::wrapexcept<boost::io::bad_format_string>;
#endif

// boost::property_tree::ptree and the errors of its paths and values.
#if defined(BOOST_PROPERTY_TREE_PTREE_HPP_INCLUDED) && defined(BOOST_THROW_EXCEPTION_HPP_INCLUDED) && \
    !defined(STOW_SHARED_PTREE)
#define STOW_SHARED_PTREE
STOW_INSTANTIATE class boost::property_tree::basic_ptree<std::string, std::string>;
STOW_INSTANTIATE class boost::wrapexcept<boost::property_tree::ptree_bad_path>;
STOW_INSTANTIATE class boost::wrapexcept<boost::property_tree::ptree_bad_data>;
#endif

// The exceptions that Boost.Thread and Boost.Date_Time throw.
#if defined(BOOST_THREAD_EXCEPTIONS_PDM070801_H) && defined(BOOST_THROW_EXCEPTION_HPP_INCLUDED) && \
    !defined(STOW_SHARED_THREAD_ERRORS)
#define STOW_SHARED_THREAD_ERRORS
STOW_INSTANTIATE class boost::wrapexcept<boost::thread_resource_error>;
STOW_INSTANTIATE class boost::wrapexcept<boost::lock_error>;
STOW_INSTANTIATE class boost::wrapexcept<boost::condition_error>;
#endif
#if defined(GREG_DAY_HPP___) && defined(GREG_MONTH_HPP___) && defined(GREG_YEAR_HPP___) && \
    defined(BOOST_THROW_EXCEPTION_HPP_INCLUDED) && !defined(STOW_SHARED_DATE_ERRORS)
#define STOW_SHARED_DATE_ERRORS
STOW_INSTANTIATE class boost::wrapexcept<boost::gregorian::bad_day_of_month>;
STOW_INSTANTIATE class boost::wrapexcept<boost::gregorian::bad_month>;
STOW_INSTANTIATE class boost::wrapexcept<boost::gregorian::bad_year>;
#endif
